// Settings › Skills: the skills with the agents that use them, each opening the skill editor; a new
// skill; and importing a skill folder from this computer.
import { S } from '../state.js';
import { $ } from '../dom.js';
import { esc, folderWords } from '../text.js';
import { api, viaNode } from '../transport.js';
import { toast } from '../ui.js';
import { editSkill } from '../dialogs.js';
import { copyOffered } from '../download_words.js';
import { folderPicker } from './folders.js';
import { skillUsers, importedWords } from './tool_words.js';

export async function renderSkillsPage(body) {
  const answer = await api('/api/skills');
  const skills = Array.isArray(answer) ? answer : (answer.skills || []);
  const redraw = () => renderSkillsPage(body);
  const canPick = copyOffered(S.node && S.node.os, viaNode());
  body.innerHTML = `<p>A skill is a procedure an agent follows when it applies: the steps for a report, a check or a routine job. Write one here, or turn a finished chat into one from the chat's menu.</p>
    <div class="row-actions"><button type="button" class="btn primary small" data-r="new">New skill</button>${canPick ? '<button type="button" class="btn small" data-r="import">Import a skill folder</button>' : ''}</div>
    <div class="sk-import"></div>
    <div class="sk-list"></div>
    <section class="set-block"><h3 class="set-h">Where skills live</h3>
      <p class="set-note">Each skill is a folder with a <span class="mono">SKILL.md</span> file in the app's skills folder: ${S.node && S.node.data_dir ? folderWords(`${S.node.data_dir}/skills`, S.homeDir) : 'the skills folder of your data folder'}.</p></section>`;
  const box = $('.sk-list', body);
  if (!skills.length) box.innerHTML = '<p class="set-note">No skills yet.</p>';
  const names = new Map(S.agents.map((a) => [a.slug, a.spec && a.spec.name]));
  for (const sk of skills) {
    const card = document.createElement('div');
    card.className = 'ucard sk-card';
    card.tabIndex = 0;
    card.setAttribute('role', 'button');
    card.innerHTML = `<div class="ucard-top"><h4 class="ucard-title">${esc(sk.name)}</h4></div>
      <p class="ucard-blurb">${esc(sk.description || 'No description yet.')}</p>
      <p class="ucard-facts">${esc(skillUsers(sk.agents, names))}</p>
      <div class="ucard-actions"><span class="btn small">Edit</span></div>`;
    const open = () => editSkill(sk.name);
    card.addEventListener('click', open);
    card.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); open(); }
    });
    box.append(card);
  }
  $('[data-r=new]', body).addEventListener('click', () => editSkill(''));
  const imp = $('[data-r=import]', body);
  if (imp) {
    imp.addEventListener('click', () => {
      const holder = $('.sk-import', body);
      holder.innerHTML = '<p class="set-note">Find the folder that holds the skill (it has a SKILL.md inside), or a folder of such folders, then press "Share this folder" to copy it in.</p><div class="sk-picker"></div>';
      folderPicker($('.sk-picker', holder), S.homeDir || '', async (path) => {
        try {
          const r = await api('/api/skills/import', { method: 'POST', body: JSON.stringify({ path }) });
          toast(importedWords(r && r.names));
          redraw();
        } catch (e) { toast(e.message, true); }
      });
    });
  }
}
