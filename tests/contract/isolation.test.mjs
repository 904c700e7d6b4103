// Two users on one server: every table and every operation another user (or nobody signed in) can try
// against Ana's rows. Nothing of hers may be read, changed or deleted; writes that name her are refused.
// After every attempt Ana's whole data, read with her own session, must be exactly as before.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStack, makeClient, newUser } from './lib.mjs';

describe('each user sees and changes only their own rows', () => {
  let stack, ana, bea, anon;
  const ids = {};

  /** Ana's profile, conversations and messages as she sees them. */
  async function snapshot() {
    const p = await ana.client.from('profiles').select('*').order('id');
    const c = await ana.client.from('conversations').select('*').order('id');
    const m = await ana.client.from('messages').select('*').order('id');
    for (const r of [p, c, m]) assert.equal(r.error, null, JSON.stringify(r.error));
    return { profiles: p.data, conversations: c.data, messages: m.data };
  }
  let baseline;

  before(async () => {
    stack = await startStack();
    ana = await newUser(stack, { name: 'Ana' });
    bea = await newUser(stack, { name: 'Bea' });
    anon = makeClient(stack);
    for (const [who, tag] of [[ana, 'A'], [bea, 'B']]) {
      const c = await who.client.from('conversations').insert({ user_id: who.user.id, title: `chat ${tag}`, model: 'ardil-1' }).select('id').single();
      assert.equal(c.error, null, JSON.stringify(c.error));
      ids[`c${tag}`] = c.data.id;
      const m = await who.client.from('messages').insert([1, 2].map((n) => ({
        conversation_id: c.data.id, user_id: who.user.id, role: 'user', content: `mensaje ${tag}${n}`, model: 'ardil-1',
      }))).select('id');
      assert.equal(m.error, null, JSON.stringify(m.error));
      ids[`m${tag}1`] = m.data[0].id;
      ids[`m${tag}2`] = m.data[1].id;
    }
    ids.A = ana.user.id;
    ids.B = bea.user.id;
    baseline = await snapshot();
    assert.equal(baseline.profiles.length, 1);
    assert.equal(baseline.conversations.length, 1);
    assert.equal(baseline.messages.length, 2);
  });
  after(async () => { await stack?.stop(); });

  const RLS = (t) => `new row violates row-level security policy for table "${t}"`;

  // who: 'bea' (signed in as another user) or 'anon' (the public key only).
  // expect: 'empty' (no error, no rows), 'none' (no error; nothing may change), 'refused' (status + 42501).
  const attempts = [
    // reads
    { name: 'list every conversation', who: 'bea', op: (c) => c.from('conversations').select('*'), expect: 'own' },
    { name: 'list every message', who: 'bea', op: (c) => c.from('messages').select('*'), expect: 'own' },
    { name: 'list every profile', who: 'bea', op: (c) => c.from('profiles').select('*'), expect: 'own' },
    { name: 'read her conversation by id', who: 'bea', op: (c, i) => c.from('conversations').select('*').eq('id', i.cA), expect: 'empty' },
    { name: 'read her messages by conversation', who: 'bea', op: (c, i) => c.from('messages').select('*').eq('conversation_id', i.cA), expect: 'empty' },
    { name: 'read her message by id', who: 'bea', op: (c, i) => c.from('messages').select('*').eq('id', i.mA1), expect: 'empty' },
    { name: 'read her profile by id', who: 'bea', op: (c, i) => c.from('profiles').select('*').eq('id', i.A), expect: 'empty' },
    { name: 'read her messages by user_id', who: 'bea', op: (c, i) => c.from('messages').select('*').eq('user_id', i.A), expect: 'empty' },
    { name: 'read her profile with single()', who: 'bea', op: (c, i) => c.from('profiles').select('*').eq('id', i.A).single(), expect: 'pgrst116' },
    { name: 'read her profile with maybeSingle()', who: 'bea', op: (c, i) => c.from('profiles').select('*').eq('id', i.A).maybeSingle(), expect: 'null' },
    { name: 'read conversations of both with in', who: 'bea', op: (c, i) => c.from('conversations').select('id').in('id', [i.cA, i.cB]), expect: 'own' },
    { name: 'read messages of both with in', who: 'bea', op: (c, i) => c.from('messages').select('id,user_id').in('id', [i.mA1, i.mA2, i.mB1]), expect: 'own' },
    // updates
    { name: 'rename her conversation', who: 'bea', op: (c, i) => c.from('conversations').update({ title: 'robado' }).eq('id', i.cA), expect: 'none' },
    { name: 'rename her conversation asking for the rows', who: 'bea', op: (c, i) => c.from('conversations').update({ title: 'robado' }).eq('id', i.cA).select('*'), expect: 'empty' },
    { name: 'change her message by id', who: 'bea', op: (c, i) => c.from('messages').update({ content: 'cambiado' }).eq('id', i.mA1), expect: 'none' },
    { name: 'change her messages by conversation', who: 'bea', op: (c, i) => c.from('messages').update({ content: 'cambiado' }).eq('conversation_id', i.cA), expect: 'none' },
    { name: 'change her profile', who: 'bea', op: (c, i) => c.from('profiles').update({ display_name: 'robado' }).eq('id', i.A), expect: 'none' },
    { name: 'hand her own conversation to Ana', who: 'bea', op: (c, i) => c.from('conversations').update({ user_id: i.A }).eq('id', i.cB), expect: 'refused', status: 403, table: 'conversations' },
    { name: 'move her own message into Ana\'s conversation', who: 'bea', op: (c, i) => c.from('messages').update({ conversation_id: i.cA }).eq('id', i.mB1), expect: 'refused', status: 403, table: 'messages' },
    { name: 'hand her own message to Ana', who: 'bea', op: (c, i) => c.from('messages').update({ user_id: i.A }).eq('id', i.mB1), expect: 'refused', status: 403, table: 'messages' },
    { name: 'move her own profile onto Ana\'s id', who: 'bea', op: (c, i) => c.from('profiles').update({ id: i.A }).eq('id', i.B), expect: 'refusedAny' },
    // inserts and upserts
    { name: 'create a conversation for Ana', who: 'bea', op: (c, i) => c.from('conversations').insert({ user_id: i.A, title: 'regalo' }), expect: 'refused', status: 403, table: 'conversations' },
    { name: 'create a message for Ana in her conversation', who: 'bea', op: (c, i) => c.from('messages').insert({ conversation_id: i.cA, user_id: i.A, role: 'user', content: 'x' }), expect: 'refused', status: 403, table: 'messages' },
    { name: 'hang her own message on Ana\'s conversation', who: 'bea', op: (c, i) => c.from('messages').insert({ conversation_id: i.cA, user_id: i.B, role: 'user', content: 'x' }), expect: 'refused', status: 403, table: 'messages' },
    { name: 'put a message of Ana\'s in her own conversation', who: 'bea', op: (c, i) => c.from('messages').insert({ conversation_id: i.cB, user_id: i.A, role: 'user', content: 'x' }), expect: 'refused', status: 403, table: 'messages' },
    { name: 'create a profile with Ana\'s id', who: 'bea', op: (c, i) => c.from('profiles').insert({ id: i.A, display_name: 'robado' }), expect: 'refused', status: 403, table: 'profiles' },
    { name: 'upsert Ana\'s profile', who: 'bea', op: (c, i) => c.from('profiles').upsert({ id: i.A, display_name: 'robado' }).select().single(), expect: 'refused', status: 403, table: 'profiles' },
    { name: 'upsert Ana\'s conversation as her own', who: 'bea', op: (c, i) => c.from('conversations').upsert({ id: i.cA, user_id: i.B, title: 'robado' }).select().single(), expect: 'refusedAny' },
    { name: 'upsert Ana\'s conversation as Ana', who: 'bea', op: (c, i) => c.from('conversations').upsert({ id: i.cA, user_id: i.A, title: 'robado' }), expect: 'refused', status: 403, table: 'conversations' },
    { name: 'upsert Ana\'s message', who: 'bea', op: (c, i) => c.from('messages').upsert({ id: i.mA1, conversation_id: i.cB, user_id: i.B, role: 'user', content: 'robado' }), expect: 'refusedAny' },
    { name: 'insert her own row together with one for Ana', who: 'bea', op: (c, i) => c.from('conversations').insert([{ user_id: i.B, title: 'mío' }, { user_id: i.A, title: 'suyo' }]), expect: 'refused', status: 403, table: 'conversations', ownCount: 1 },
    // deletes
    { name: 'delete her conversation', who: 'bea', op: (c, i) => c.from('conversations').delete().eq('id', i.cA), expect: 'none' },
    { name: 'delete her conversation asking for the rows', who: 'bea', op: (c, i) => c.from('conversations').delete().in('id', [i.cA]).select('*'), expect: 'empty' },
    { name: 'delete her message by id', who: 'bea', op: (c, i) => c.from('messages').delete().eq('id', i.mA1), expect: 'none' },
    { name: 'delete her messages by conversation', who: 'bea', op: (c, i) => c.from('messages').delete().eq('conversation_id', i.cA), expect: 'none' },
    { name: 'delete her messages by owner', who: 'bea', op: (c, i) => c.from('messages').delete().eq('user_id', i.A), expect: 'none' },
    { name: 'delete her profile', who: 'bea', op: (c, i) => c.from('profiles').delete().eq('id', i.A), expect: 'none' },
    // nobody signed in: the public key alone
    ...['profiles', 'conversations', 'messages'].map((t) => ({ name: `read every row of ${t}`, who: 'anon', op: (c) => c.from(t).select('*'), expect: 'empty' })),
    { name: 'create a conversation for Ana', who: 'anon', op: (c, i) => c.from('conversations').insert({ user_id: i.A, title: 'anónimo' }), expect: 'refused', status: 401, table: 'conversations' },
    { name: 'create a message in her conversation', who: 'anon', op: (c, i) => c.from('messages').insert({ conversation_id: i.cA, user_id: i.A, role: 'user', content: 'x' }), expect: 'refused', status: 401, table: 'messages' },
    { name: 'upsert her profile', who: 'anon', op: (c, i) => c.from('profiles').upsert({ id: i.A, display_name: 'anónimo' }), expect: 'refused', status: 401, table: 'profiles' },
    { name: 'rename her conversation', who: 'anon', op: (c, i) => c.from('conversations').update({ title: 'anónimo' }).eq('id', i.cA), expect: 'none' },
    { name: 'change her profile', who: 'anon', op: (c, i) => c.from('profiles').update({ display_name: 'anónimo' }).eq('id', i.A), expect: 'none' },
    { name: 'delete her conversation', who: 'anon', op: (c, i) => c.from('conversations').delete().eq('id', i.cA), expect: 'none' },
    { name: 'delete her messages', who: 'anon', op: (c, i) => c.from('messages').delete().eq('user_id', i.A), expect: 'none' },
  ];

  for (const a of attempts) {
    it(`${a.who === 'anon' ? 'nobody signed in' : 'another user'} cannot ${a.name}`, async () => {
      const client = a.who === 'anon' ? anon : bea.client;
      const beaBefore = a.ownCount !== undefined ? (await bea.client.from('conversations').select('id')).data.length : 0;
      const res = await a.op(client, ids);
      switch (a.expect) {
        case 'own': {
          assert.equal(res.error, null, JSON.stringify(res.error));
          assert.ok(res.data.length > 0, 'own rows missing');
          const aIds = new Set([ids.A, ids.cA, ids.mA1, ids.mA2]);
          for (const row of res.data) {
            for (const v of Object.values(row)) assert.ok(!aIds.has(v), `Ana's data leaked: ${JSON.stringify(row)}`);
          }
          break;
        }
        case 'empty':
          assert.equal(res.error, null, JSON.stringify(res.error));
          assert.deepEqual(res.data, []);
          break;
        case 'null':
          assert.equal(res.error, null, JSON.stringify(res.error));
          assert.equal(res.data, null);
          break;
        case 'pgrst116':
          assert.equal(res.status, 406);
          assert.equal(res.error?.code, 'PGRST116');
          assert.equal(res.error.details, 'The result contains 0 rows');
          break;
        case 'none':
          assert.equal(res.error, null, JSON.stringify(res.error));
          assert.ok(res.data === null || (Array.isArray(res.data) && res.data.length === 0));
          break;
        case 'refused':
          assert.ok(res.error, 'the write was accepted');
          assert.equal(res.status, a.status, JSON.stringify(res.error));
          assert.equal(res.error.code, '42501');
          assert.equal(res.error.message, RLS(a.table));
          break;
        case 'refusedAny':
          assert.ok(res.error, 'the write was accepted');
          assert.ok(res.status >= 400 && res.status < 500, `status ${res.status}`);
          break;
        default: assert.fail(a.expect);
      }
      assert.deepEqual(await snapshot(), baseline, 'Ana\'s data changed');
      if (a.ownCount !== undefined) {
        const now = (await bea.client.from('conversations').select('id')).data.length;
        assert.equal(now, beaBefore, 'part of a refused insert was kept');
      }
    });
  }

  it('Bea\'s own rows are intact and still hers', async () => {
    const c = await bea.client.from('conversations').select('id,user_id').eq('id', ids.cB).single();
    assert.deepEqual(c.data, { id: ids.cB, user_id: ids.B });
    const m = await bea.client.from('messages').select('id,conversation_id,user_id').eq('conversation_id', ids.cB).order('id');
    assert.equal(m.data.length, 2);
    for (const r of m.data) assert.deepEqual([r.conversation_id, r.user_id], [ids.cB, ids.B]);
    const p = await bea.client.from('profiles').select('id,display_name').single();
    assert.deepEqual(p.data, { id: ids.B, display_name: 'Bea' });
  });

  it('Ana can still change and delete her own rows (the refusals were about owners, not tables)', async () => {
    const u = await ana.client.from('conversations').update({ title: 'mío' }).eq('id', ids.cA).select('title');
    assert.deepEqual(u.data, [{ title: 'mío' }]);
    const d = await ana.client.from('conversations').delete().eq('id', ids.cA).select('id');
    assert.deepEqual(d.data, [{ id: ids.cA }]);
    const m = await ana.client.from('messages').select('id');
    assert.deepEqual(m.data, []);
    const b = await bea.client.from('messages').select('id');
    assert.equal(b.data.length, 2, 'deleting Ana\'s chat touched Bea\'s messages');
  });
});
