// What the agent editor sends, and the rows that follow from its choices. No DOM here.
//
// The editor shows some grants and members of an agent, not all: skill grants ("skill:<name>",
// "skill:*"), grants of one tool of a server ("mcp:<id>/<tool>"), grants it does not know, and the
// members it has no field for (allowed_models, office, home, can_read_team_memory, whatever a newer
// version adds) go back exactly as they were read. Only what the person changed changes. The
// authority and folder boxes are the whole of their members: what is ticked is what is saved.

// The largest agent picture the node takes (its POST /api/agents/<slug>/avatar refuses more).
export const PICTURE_LIMIT = 5 * 1024 * 1024;

// What the editor says of a chosen picture it does not send, or null for one it does: a picture the
// node would refuse for its size is refused here, before the agent is made.
export function pictureRefusal(file) {
  return file && file.size > PICTURE_LIMIT ? 'That picture is larger than 5 MB. Choose a smaller one.' : null;
}

// The grants a new agent starts with (memory is on without a tick).
export const NEW_AGENT_GRANTS = ['builtin:files', 'builtin:time', 'builtin:browser'];

// The values the grant boxes stand for, given the node's groups and tool servers.
export function shownGrants(groups = [], servers = []) {
  return [
    ...groups.filter((g) => g.group !== 'memory').map((g) => `builtin:${g.group}`),
    '-builtin:memory',
    ...servers.map((id) => `mcp:${id}`),
    '*',
  ];
}

// The grants to save: the stored ones in their order, each kept unless it has a box that is no
// longer ticked, then the newly ticked ones in the order of their boxes.
export function grantsToSave(stored = [], shown = [], ticked = []) {
  const shownSet = new Set(shown);
  const tickedSet = new Set(ticked);
  const out = (stored || []).filter((g) => !shownSet.has(g) || tickedSet.has(g));
  for (const g of shown) if (tickedSet.has(g) && !out.includes(g)) out.push(g);
  return out;
}

const trimmed = (v) => String(v ?? '').trim();
const orNull = (v) => (trimmed(v) ? trimmed(v) : null);

// The AgentSpec to send: the stored spec (or a new one), with the editor's fields put in.
// `form`: name, role, default_model, locality, voice, summary, can_write_team_memory, directs (the
// ticked agents), tools and toolsShown, folders_mode, folders (the ticked folders), desktop_mode.
export function agentSpecFrom(form, stored = null) {
  const base = stored ? { ...stored } : { allowed_models: [], can_read_team_memory: true, office: null };
  const spec = {
    ...base,
    name: trimmed(form.name),
    role: trimmed(form.role),
    default_model: orNull(form.default_model),
    locality: orNull(form.locality),
    voice: orNull(form.voice),
    summary: trimmed(form.summary),
    can_write_team_memory: !!form.can_write_team_memory,
    directs: [...(form.directs || [])],
    tools: grantsToSave(base.tools, form.toolsShown, form.tools),
    folders: form.folders_mode === 'some' ? [...(form.folders || [])] : null,
    desktop_mode: orNull(form.desktop_mode),
  };
  if (!('can_read_team_memory' in spec)) spec.can_read_team_memory = true;
  if (!('allowed_models' in spec)) spec.allowed_models = [];
  return spec;
}

// Which dependent rows show for the ticked grants.
export function dependentRows(ticked = []) {
  const all = ticked.includes('*');
  return { desktop: all || ticked.includes('builtin:desktop'), folders: all || ticked.includes('builtin:files') };
}

// The warning under the folders when Files is granted but no folder can be used, or ''.
export function foldersWarning({ ticked = [], appFolders = [], mode = 'all', chosen = [] }) {
  if (!dependentRows(ticked).folders) return '';
  if (!appFolders.length) return 'Files is ticked, but no folder is shared with the app yet, so this agent cannot use any files.';
  if (mode === 'some' && !chosen.length) return 'Files is ticked, but no folder is chosen, so this agent cannot use any files. Tick a folder, or choose All folders shared with the app.';
  return '';
}

// The voice menu: "Default voice (<label>)" with the empty value, the choices, and a current voice
// the choices lack at the end under its own id.
export function voiceOptions(choices = [], current = '', defaultLabel = '') {
  const out = [{ value: '', label: defaultLabel ? `Default voice (${defaultLabel})` : 'Default voice' }];
  for (const c of choices) out.push({ value: c.id, label: c.label || c.name || c.id });
  if (current && !choices.some((c) => c.id === current)) out.push({ value: current, label: current });
  return out;
}

// The voices on offer for the speech settings and the catalogue (either may be empty).
// `serviceVoices` is GET /api/speech/voices's list, or null when it was not asked or failed.
export function voiceChoiceSet(config = {}, catalog = {}, serviceVoices = null) {
  const kind = config.tts_kind || 'engine';
  if (kind === 'engine') {
    const voices = Array.isArray(catalog.voices) ? catalog.voices : [];
    const ready = !!catalog.engine_installed && (catalog.engine_parts || []).includes('speaking');
    const wanted = config.tts_voice || 'af_heart';
    const hit = voices.find((v) => v.id === wanted);
    return { kind, choices: voices.map((v) => ({ id: v.id, label: v.label })), ready, defaultLabel: hit ? hit.label : '' };
  }
  let choices = Array.isArray(serviceVoices) ? serviceVoices.map((v) => ({ id: v.id, label: v.name || v.id })) : [];
  if (!choices.length && config.tts_voice) choices = [{ id: config.tts_voice, label: config.tts_voice }];
  const hit = choices.find((v) => v.id === config.tts_voice);
  return { kind, choices, ready: true, defaultLabel: hit ? hit.label : (config.tts_voice || '') };
}
