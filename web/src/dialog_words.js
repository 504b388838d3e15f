// The sentences of the delete windows and of Recently deleted. No DOM here.
import { plural } from './text.js';

// "<agent> will be deleted and 1 project and 3 chats; 1 project and 2 chats move to Leo; its memory
// goes to Leo." from the choices: `projects` (slug -> "delete" or an agent slug, with the number of
// chats of each), `chats` (id -> the same) and `memoryTo`. `names` gives an agent's name by slug.
export function deleteAgentSummary(agentName, { projects = [], chats = [], memoryTo = null } = {}, names = (s) => s) {
  let goneProjects = 0; let goneChats = 0;
  const moved = new Map(); // slug -> { projects, chats }
  const to = (slug) => { if (!moved.has(slug)) moved.set(slug, { projects: 0, chats: 0 }); return moved.get(slug); };
  for (const p of projects) {
    if (!p.to || p.to === 'delete') { goneProjects += 1; goneChats += Number(p.chats) || 0; } else { const m = to(p.to); m.projects += 1; m.chats += Number(p.chats) || 0; }
  }
  for (const c of chats) {
    if (!c.to || c.to === 'delete') goneChats += 1; else to(c.to).chats += 1;
  }
  let s = `${agentName} will be deleted`;
  if (goneProjects) s += ` and ${plural(goneProjects, 'project')}`;
  if (goneChats) s += ` and ${plural(goneChats, 'chat')}`;
  for (const [slug, m] of moved) {
    const parts = [];
    if (m.projects) parts.push(plural(m.projects, 'project'));
    if (m.chats) parts.push(plural(m.chats, 'chat'));
    s += `; ${parts.join(' and ')} ${m.projects + m.chats === 1 ? 'moves' : 'move'} to ${names(slug)}`;
  }
  if (memoryTo) s += `; its memory goes to ${names(memoryTo)}`;
  return `${s}.`;
}

// Recently deleted in the order shown: each agent with the items deleted with it (its own projects
// and chats) under it, and every other item on its own.
export function trashTree(items = []) {
  const agents = items.filter((i) => i.kind === 'agent');
  const bySlug = new Map(agents.map((a) => [a.agent, a]));
  const under = new Map(agents.map((a) => [a.id, []]));
  const top = [];
  for (const i of items) {
    if (i.kind !== 'agent' && bySlug.has(i.agent)) under.get(bySlug.get(i.agent).id).push(i);
    else top.push(i);
  }
  return top.map((item) => ({ item, under: under.get(item.id) || [] }));
}

const KIND = { agent: 'Agent', project: 'Project', chat: 'Chat' };
export const kindWord = (kind) => KIND[kind] || 'Item';

// The line under a deleted item: "<Kind> · <when> · <n> day(s) left", its summary when the summary
// does not already name it, and the items under an agent.
export function trashLine(item, now = Date.now(), underCount = 0) {
  const days = Math.round((now - Number(item.deleted_at || 0)) / 86400000);
  const when = days <= 0 ? 'deleted today' : days === 1 ? 'deleted yesterday' : `deleted ${days} days ago`;
  let line = `${kindWord(item.kind)} · ${when} · ${plural(Math.max(0, Number(item.days_left) || 0), 'day')} left`;
  const summary = String(item.summary || '').trim();
  if (summary && !summary.includes(item.name || '\u0000')) line += ` · ${summary.replace(/\.$/, '')}`;
  if (underCount) line += ` · with ${plural(underCount, 'item')} deleted earlier, below`;
  return line;
}
