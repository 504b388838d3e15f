import assert from 'node:assert/strict';
import { test } from 'node:test';
import { S, update, touch, hold, subscribe } from '../../web/src/state.js';

// Records the change events a listener hears while `fn` runs.
function heard(keys, fn) {
  const calls = [];
  const stop = subscribe(keys, (changed) => calls.push(changed.slice().sort()));
  try { fn(); } finally { stop(); }
  return calls;
}

test('a change is told once to each listener of a changed member, and only then', () => {
  const agents = [{ slug: 'ada' }];
  assert.deepEqual(heard(['agents', 'agent'], () => update({ agents, agent: agents[0], view: 'chat' })), [['agent', 'agents', 'view']]);
  // The same values again change nothing, so nobody hears anything.
  assert.deepEqual(heard(['agents', 'agent', 'view'], () => update({ agents, agent: agents[0], view: 'chat' })), []);
  assert.deepEqual(heard(['sessions'], () => update({ agents: [] })), []);
  assert.equal(S.view, 'chat');
  // An in-place edit is told by touch.
  assert.deepEqual(heard(['sessions'], () => touch('sessions')), [['sessions']]);
});

test('held changes are told once, whole, when the last hold is released', () => {
  const calls = heard(['session', 'project'], () => {
    const outer = hold();
    const inner = hold();
    update({ session: { id: 'c1' } });
    update({ project: { slug: 'p' } });
    inner();
    assert.equal(S.session.id, 'c1', 'the state changes at once; only the telling waits');
    update({ session: null });
    outer();
    outer(); // a second release is ignored
  });
  assert.deepEqual(calls, [['project', 'session']]);
  assert.deepEqual(heard(['session'], () => update({ session: { id: 'c2' } })), [['session']], 'nothing stays held');
});

test('the state changes only through update, and only members it has', () => {
  for (const write of [() => { S.agent = null; }, () => { delete S.agent; }])
    assert.throws(write, /changes through update\(\)/);
  assert.throws(() => update({ agnet: null }), /no member agnet/);
  assert.throws(() => touch('agnet'), /no member agnet/);
});

test('a listener stops hearing once it unsubscribes, and one may change the state while told', () => {
  const calls = [];
  const stop = subscribe(['project'], () => {
    calls.push(S.project);
    if (S.project) update({ project: null }); // a drawing that drops a project no longer there
  });
  update({ project: { slug: 'gone' } });
  stop();
  update({ project: { slug: 'later' } });
  assert.deepEqual(calls, [{ slug: 'gone' }, null]);
});
