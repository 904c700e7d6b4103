// The front end's fallback library, 2.45.4, on the main paths: sign-up with the code, sign-in, user,
// refresh, sign-out, and the REST calls the page makes. Its REST layer differs on the wire: maybeSingle()
// sends "Accept: application/json" on reads and the object type on writes.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStack, makeClient, newUser, freshEmail, nextEmail, randomUUID, UUID_RE, REST_TIME_RE } from './lib.mjs';

const V = { version: '2.45' };

describe('client library 2.45.4', () => {
  let stack, me;
  before(async () => { stack = await startStack(); });
  after(async () => { await stack?.stop(); });

  it('sign-up answers a user without session; the hook\'s code confirms it', async () => {
    const email = freshEmail('viejo');
    const sb = makeClient(stack, V);
    const up = await sb.auth.signUp({ email, password: 'secreto-123', options: { data: { display_name: 'Olga' }, emailRedirectTo: 'http://localhost:5173/' } });
    assert.equal(up.error, null);
    assert.equal(up.data.session, null);
    assert.equal(up.data.user.identities.length, 1);
    const mail = await nextEmail(stack, email);
    const wrong = await sb.auth.verifyOtp({ email, token: mail.json.email_data.token === '000000' ? '111111' : '000000', type: 'signup' });
    assert.equal(wrong.error?.status, 403);
    assert.equal(wrong.error.code, 'otp_expired');
    const v = await sb.auth.verifyOtp({ email, token: mail.json.email_data.token, type: 'signup' });
    assert.equal(v.error, null);
    assert.equal(v.data.session.user.email, email);
    me = { client: sb, email, password: 'secreto-123', user: v.data.session.user, session: v.data.session };

    const dup = await makeClient(stack, V).auth.signUp({ email, password: 'secreto-123' });
    assert.equal(dup.error, null);
    assert.deepEqual(dup.data.user.identities, []);
  });

  it('password sign-in, its errors with codes, getUser, updateUser, refresh and sign-out', async () => {
    const sb = makeClient(stack, V);
    const bad = await sb.auth.signInWithPassword({ email: me.email, password: 'mal' });
    assert.equal(bad.error?.status, 400);
    assert.equal(bad.error.code, 'invalid_credentials');
    assert.equal(bad.error.message, 'Invalid login credentials');
    const weak = await sb.auth.signUp({ email: freshEmail(), password: '123' });
    assert.equal(weak.error?.status, 422);
    assert.equal(weak.error.code, 'weak_password');

    const s = await sb.auth.signInWithPassword({ email: me.email, password: me.password });
    assert.equal(s.error, null);
    assert.equal(s.data.session.expires_in, 3600);
    const u = await sb.auth.getUser();
    assert.equal(u.data.user.id, me.user.id);
    const upd = await sb.auth.updateUser({ data: { display_name: 'Olga R.' } });
    assert.equal(upd.error, null);
    assert.equal(upd.data.user.user_metadata.display_name, 'Olga R.');
    const r = await sb.auth.refreshSession();
    assert.equal(r.error, null);
    assert.notEqual(r.data.session.refresh_token, s.data.session.refresh_token);
    assert.equal(r.data.session.user.user_metadata.display_name, 'Olga R.');
    const out = await sb.auth.signOut({ scope: 'local' });
    assert.equal(out.error, null);
    assert.equal((await sb.auth.getSession()).data.session, null);
    const after = await makeClient(stack, V).auth.getUser(r.data.session.access_token);
    assert.ok(after.error, 'the signed-out session still works for the user endpoint');
  });

  it('REST: insert with the stored row, reads with eq / in / order / range, single and maybeSingle', async () => {
    const sb = me.client;
    const prof = await sb.from('profiles').select('*').eq('id', me.user.id).maybeSingle();
    assert.equal(prof.error, null);
    assert.equal(prof.data.display_name, 'Olga');
    const none = await sb.from('profiles').select('*').eq('id', randomUUID()).maybeSingle();
    assert.equal(none.error, null);
    assert.equal(none.data, null);

    const c = await sb.from('conversations').insert({ user_id: me.user.id, title: 'Versión vieja', model: 'ardil-1' }).select('id,title,model,updated_at').single();
    assert.equal(c.error, null, JSON.stringify(c.error));
    assert.match(c.data.id, UUID_RE);
    assert.match(c.data.updated_at, REST_TIME_RE);
    const rows = Array.from({ length: 5 }, (_, i) => ({ conversation_id: c.data.id, user_id: me.user.id, role: i % 2 ? 'assistant' : 'user', content: `v${i}`, model: 'ardil-1' }));
    const ins = await sb.from('messages').insert(rows).select('id,content');
    assert.equal(ins.error, null, JSON.stringify(ins.error));
    assert.equal(ins.data.length, 5);
    const page = await sb.from('messages').select('id,role,content,model,created_at,metadata').eq('conversation_id', c.data.id)
      .order('created_at', { ascending: true }).order('id').range(1, 3);
    assert.equal(page.error, null);
    assert.equal(page.data.length, 3);
    const inn = await sb.from('messages').select('content').in('id', ins.data.slice(0, 2).map((m) => m.id)).order('content');
    assert.deepEqual(inn.data, [{ content: 'v0' }, { content: 'v1' }]);
    const zero = await sb.from('conversations').select('id').eq('id', randomUUID()).single();
    assert.equal(zero.status, 406);
    assert.equal(zero.error.code, 'PGRST116');
    const many = await sb.from('messages').select('id').eq('conversation_id', c.data.id).maybeSingle();
    assert.equal(many.error?.code, 'PGRST116');
    stack.conv = c.data.id;
  });

  it('REST: upsert with maybeSingle (object Accept on a write), update, delete with its messages', async () => {
    const sb = me.client;
    const up = await sb.from('profiles').upsert({ id: me.user.id, email: me.email, display_name: 'Olga Ruiz' }).select().maybeSingle();
    assert.equal(up.error, null, JSON.stringify(up.error));
    assert.equal(up.data.display_name, 'Olga Ruiz');
    const single = await sb.from('profiles').upsert({ id: me.user.id, display_name: 'Olga' }).select().single();
    assert.equal(single.error, null);
    assert.equal(single.data.email, me.email);
    const ren = await sb.from('conversations').update({ title: 'Renombrada' }).eq('id', stack.conv);
    assert.equal(ren.error, null);
    assert.equal(ren.status, 204);
    const del = await sb.from('conversations').delete().eq('id', stack.conv);
    assert.equal(del.error, null);
    const left = await sb.from('messages').select('id').eq('conversation_id', stack.conv);
    assert.deepEqual(left.data, []);
  });

  it('phone code through the SMS hook, verify type "sms"', async () => {
    const digits = `3467${String(Date.now() % 1e7).padStart(7, '0')}`;
    const sb = makeClient(stack, V);
    const r = await sb.auth.signInWithOtp({ phone: `+${digits}` });
    assert.equal(r.error, null, r.error?.message);
    const sms = await stack.hook.next((p) => p.json?.sms?.phone === digits);
    const again = await sb.auth.signInWithOtp({ phone: `+${digits}` });
    assert.equal(again.error?.status, 429);
    assert.equal(again.error.code, 'over_sms_send_rate_limit');
    const v = await sb.auth.verifyOtp({ phone: `+${digits}`, token: sms.json.sms.otp, type: 'sms' });
    assert.equal(v.error, null);
    assert.equal(v.data.session.user.phone, digits);
    const named = await sb.auth.updateUser({ data: { display_name: 'Pilar' } });
    assert.equal(named.data.user.user_metadata.display_name, 'Pilar');
  });

  it('two users on 2.45.4 see only their own rows', async () => {
    const other = await newUser(stack, V);
    const c = await other.client.from('conversations').insert({ user_id: other.user.id, title: 'ajeno' }).select('id').single();
    assert.equal(c.error, null);
    const seen = await me.client.from('conversations').select('id').eq('id', c.data.id);
    assert.deepEqual(seen.data, []);
    const del = await me.client.from('conversations').delete().eq('id', c.data.id);
    assert.equal(del.error, null);
    const still = await other.client.from('conversations').select('title').eq('id', c.data.id).single();
    assert.equal(still.data?.title, 'ajeno');
    const steal = await me.client.from('conversations').insert({ user_id: other.user.id, title: 'robo' });
    assert.equal(steal.status, 403);
    assert.equal(steal.error.code, '42501');
  });
});
