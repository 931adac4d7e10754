// The services' official clients driving the test backend: whatever they
// accept from it, the agent may meet from the real services.
//   node conformance.mjs <test-backend program>
// One PASS/FAIL line per check, then "N passed, N failed"; exits 1 on any
// failure.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

import Anthropic from '@anthropic-ai/sdk';
import { createClient } from '@supabase/supabase-js';

const program = process.argv[2];
if (!program) {
  console.error('usage: node conformance.mjs <test-backend program>');
  process.exit(2);
}

const USER = '6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e';
const OTHER = '0b0e0c0d-1a2b-4c3d-8e4f-5a6b7c8d9e0f';
const BANNED = '9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d';
const PROJECT = 'd1000000-0000-4000-a000-000000000001';
const EMAIL = 'dev@example.com';
const PASSWORD = 'correct horse';

let passed = 0;
let failed = 0;
async function checkNamed(name, body) {
  try {
    await body();
    passed += 1;
    console.log(`PASS ${name}`);
  } catch (e) {
    failed += 1;
    console.log(`FAIL ${name}: ${e && e.message ? e.message : e}`);
  }
}
function expect(cond, what) {
  if (!cond) throw new Error(what);
}
function expectEq(got, want, what) {
  if (JSON.stringify(got) !== JSON.stringify(want)) {
    throw new Error(`${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
  }
}

const check = checkNamed;

const folder = mkdtempSync(join(tmpdir(), 'pemberlux-conformance-'));
const children = [];

// Starts the test backend program with `seed`; resolves to the keys it prints.
function startBackend(name, seed) {
  const seedPath = join(folder, `${name}.json`);
  writeFileSync(seedPath, JSON.stringify(seed));
  const child = spawn(program, ['--seed', seedPath], { stdio: ['ignore', 'pipe', 'inherit'] });
  children.push(child);
  return new Promise((resolve, reject) => {
    const info = {};
    const lines = createInterface({ input: child.stdout });
    lines.on('line', (line) => {
      const at = line.indexOf('=');
      if (at > 0) info[line.slice(0, at)] = line.slice(at + 1);
      if (info.url && info.anon_key && info.publishable_key && info.api_key) resolve(info);
    });
    child.on('exit', (code) => reject(new Error(`test backend ${name} ended (${code})`)));
  });
}

function seed(extra = {}) {
  return {
    users: [
      { id: USER, email: EMAIL, password: PASSWORD },
      { id: OTHER, email: 'other@example.com', password: 'other pw' },
      { id: BANNED, email: 'banned@example.com', password: 'banned pw', banned: true },
    ],
    clients: [
      { id: 'c1000000-0000-4000-a000-000000000001', user_id: USER, name: 'Acme', hourly_rate: 80 },
    ],
    projects: [
      {
        id: PROJECT,
        user_id: USER,
        name: 'api',
        client_id: 'c1000000-0000-4000-a000-000000000001',
        is_billable: true,
      },
    ],
    profiles: [{ id: USER, email: EMAIL, default_hourly_rate: 75 }],
    functions: { weekly_summary: { status: 200, body: { insight: 'You coded 12.5 hours.' } } },
    ...extra,
  };
}

function memoryStorage() {
  const items = new Map();
  return {
    getItem: (k) => (items.has(k) ? items.get(k) : null),
    setItem: (k, v) => void items.set(k, v),
    removeItem: (k) => void items.delete(k),
  };
}

function supabase(info, key = info.anon_key) {
  return createClient(info.url, key, {
    auth: { autoRefreshToken: false, persistSession: true, storage: memoryStorage() },
  });
}

async function signedIn(info, key) {
  const client = supabase(info, key);
  const { data, error } = await client.auth.signInWithPassword({ email: EMAIL, password: PASSWORD });
  if (error) throw new Error(`sign-in: ${error.message}`);
  return { client, session: data.session };
}

// A session row as the agent uploads it.
function row(overrides = {}) {
  return {
    user_id: USER,
    project_name: 'api',
    status: 'paused',
    started_at: '2026-01-01T10:00:00+00:00',
    duration_minutes: 45,
    idle_minutes: 0,
    active_minutes: 45,
    billable_minutes: 45,
    file_saves_count: 3,
    files_modified: ['cpp', 'h'],
    primary_language: 'cpp',
    week_number: 1,
    year: 2026,
    hour_of_day: 10,
    day_of_week: 3,
    billable_amount: 60.0,
    agent_version: '0.1.0',
    device_id: 'device-1',
    project_identity: 'github.com/acme/api',
    project_id: PROJECT,
    is_billable: true,
    ...overrides,
  };
}

async function authChecks(info, strict) {
  const check = (name, body) => checkNamed(name.replace(/^auth:/, strict ? 'auth (no reuse window):' : 'auth:'), body);
  await check('auth: sign-in gives a session for the user', async () => {
    const { session } = await signedIn(info);
    expectEq(session.user.id, USER, 'user id');
    expect(session.expires_at > Date.now() / 1000, 'expires_at ahead');
    expect(/^[a-z0-9]{12}$/.test(session.refresh_token), 'refresh token in the legacy format');
  });

  await check('auth: a wrong password is invalid_credentials (400)', async () => {
    const { error } = await supabase(info).auth.signInWithPassword({ email: EMAIL, password: 'x' });
    expectEq([error?.status, error?.code], [400, 'invalid_credentials'], 'error');
  });

  await check('auth: a banned user is user_banned', async () => {
    const { error } = await supabase(info).auth.signInWithPassword({
      email: 'banned@example.com',
      password: 'banned pw',
    });
    expectEq(error?.code, 'user_banned', 'code');
  });

  await check('auth: getUser answers for the signed-in user', async () => {
    const { client } = await signedIn(info);
    const { data, error } = await client.auth.getUser();
    expect(!error, error?.message);
    expectEq(data.user.email, EMAIL, 'email');
  });

  await check('auth: a token with a bad signature is bad_jwt (403)', async () => {
    const { session } = await signedIn(info);
    const [h, p] = session.access_token.split('.');
    const { error } = await supabase(info).auth.getUser(`${h}.${p}.AAAA`);
    expectEq([error?.status, error?.code], [403, 'bad_jwt'], 'error');
  });

  await check('auth: refresh rotates the refresh token', async () => {
    const { client, session } = await signedIn(info);
    const { data, error } = await client.auth.refreshSession();
    expect(!error, error?.message);
    expect(data.session.refresh_token !== session.refresh_token, 'a new refresh token');
  });

  await check('auth: the just-rotated token gives the current session back', async () => {
    const { client, session } = await signedIn(info);
    const { data: next } = await client.auth.refreshSession();
    const again = await supabase(info).auth.refreshSession({ refresh_token: session.refresh_token });
    expect(!again.error, again.error?.message);
    expectEq(again.data.session.refresh_token, next.session.refresh_token, 'refresh token');
  });

  await check(
    strict
      ? 'auth: an older token is refused as refresh_token_already_used (no reuse window)'
      : 'auth: an older token is still honoured within the 10 s reuse window',
    async () => {
      const { client, session } = await signedIn(info);
      await client.auth.refreshSession();
      await client.auth.refreshSession();
      const old = await supabase(info).auth.refreshSession({ refresh_token: session.refresh_token });
      if (strict) {
        expectEq([old.error?.status, old.error?.code], [400, 'refresh_token_already_used'], 'error');
        // The whole family is revoked: the newest token is spent too.
        const newest = (await client.auth.getSession()).data.session.refresh_token;
        const after = await supabase(info).auth.refreshSession({ refresh_token: newest });
        expect(after.error, 'the newest token is refused after reuse');
      } else {
        expect(!old.error, old.error?.message);
      }
    },
  );

  await check('auth: an unknown refresh token is refresh_token_not_found', async () => {
    const { error } = await supabase(info).auth.refreshSession({ refresh_token: 'abcdefghij12' });
    expectEq([error?.status, error?.code], [400, 'refresh_token_not_found'], 'error');
  });

  await check('auth: a refresh token of any other form is refresh_token_not_found', async () => {
    for (const token of ['not-a-token', 'no-such-token-1']) {
      const { error } = await supabase(info).auth.refreshSession({ refresh_token: token });
      expectEq([error?.status, error?.code], [400, 'refresh_token_not_found'], token);
    }
  });

  await check('auth: the access token carries the claims the service signs', async () => {
    const { client, session } = await signedIn(info);
    const { data, error } = await client.auth.getClaims();
    expect(!error, error?.message);
    const c = data.claims;
    expectEq(c.iss, `${info.url}/auth/v1`, 'iss');
    expectEq([c.sub, c.aud, c.role, c.email], [USER, 'authenticated', 'authenticated', EMAIL], 'user');
    expectEq([c.aal, c.is_anonymous], ['aal1', false], 'aal, is_anonymous');
    expectEq(c.amr?.map((e) => e.method), ['password'], 'amr methods');
    expect(Number.isInteger(c.amr[0].timestamp), 'amr timestamp');
    expect(/^[0-9a-f-]{36}$/.test(c.session_id), 'session_id');
    expectEq(c.exp, session.expires_at, 'exp');
  });

  await check('auth: after sign-out the token is session_not_found and the refresh is gone', async () => {
    const { client, session } = await signedIn(info);
    const { error } = await client.auth.signOut();
    expect(!error, error?.message);
    // The client turns session_not_found into its "session missing" error.
    const user = await supabase(info).auth.getUser(session.access_token);
    expectEq(user.error?.name, 'AuthSessionMissingError', 'getUser error');
    const refresh = await supabase(info).auth.refreshSession({
      refresh_token: session.refresh_token,
    });
    expectEq(refresh.error?.code, 'refresh_token_not_found', 'refresh error');
  });

  await check('auth: an unknown API key is refused (401)', async () => {
    const { error } = await supabase(info, 'sb_publishable_wrong').auth.signInWithPassword({
      email: EMAIL,
      password: PASSWORD,
    });
    expectEq(error?.status, 401, 'status');
  });
}

async function tableChecks(info) {
  const { client } = await signedIn(info);

  await check('tables: single() gives the one row as an object', async () => {
    const { data, error } = await client
      .from('projects')
      .select('id, client_id, is_billable')
      .eq('user_id', USER)
      .eq('name', 'api')
      .single();
    expect(!error, error?.message);
    expectEq(data.id, PROJECT, 'id');
  });

  await check('tables: single() with no row is PGRST116 (406)', async () => {
    const { error, status } = await client.from('projects').select('id').eq('name', 'none').single();
    expectEq([status, error?.code], [406, 'PGRST116'], 'error');
  });

  await check('tables: maybeSingle() with no row is null without error', async () => {
    const { data, error } = await client.from('projects').select('id').eq('name', 'none').maybeSingle();
    expectEq([data, error], [null, null], 'result');
  });

  await check('tables: rows of another user are not visible', async () => {
    const other = supabase(info);
    await other.auth.signInWithPassword({ email: 'other@example.com', password: 'other pw' });
    const { data, error } = await other.from('projects').select('id');
    expect(!error, error?.message);
    expectEq(data, [], 'rows');
  });

  await check('tables: an array insert with differing keys fills the gaps', async () => {
    const { data, error } = await client
      .from('sessions')
      .insert([row({ started_at: '2026-01-02T09:00:00Z' }), { ...row(), agent_version: undefined }])
      .select('id, started_at, created_at, agent_version, billable_amount');
    expect(!error, error?.message);
    expectEq(data.length, 2, 'rows');
    expect(/^[0-9a-f-]{36}$/.test(data[0].id), 'id is a UUID');
    expect(data[0].created_at, 'created_at filled');
    expectEq(data[0].started_at, '2026-01-02T09:00:00+00:00', 'timestamptz written back in UTC');
  });

  const refusals = [
    ['text in an integer column', { duration_minutes: 'forty-five' }, 400, '22P02'],
    ['a fraction in an integer column', { idle_minutes: 4.5 }, 400, '22P02'],
    ['a user id that is no UUID', { user_id: 'dev' }, 400, '22P02'],
    ['a start that is no time', { started_at: 'yesterday' }, 400, '22007'],
    ['an amount past numeric(10,2)', { billable_amount: 1e9 }, 400, '22003'],
    ['a missing status', { status: null }, 400, '23502'],
    ['an unknown status', { status: 'robot' }, 400, '23514'],
    ['an hour of 24', { hour_of_day: 24 }, 400, '23514'],
    ['a project id of no project', { project_id: '00000000-0000-4000-a000-000000000000' }, 409, '23503'],
    ['a row of another user', { user_id: OTHER }, 403, '42501'],
    ['an unknown column', { mood: 'happy' }, 400, 'PGRST204'],
  ];
  for (const [what, change, wantStatus, wantCode] of refusals) {
    await check(`tables: insert refuses ${what} (${wantStatus} ${wantCode})`, async () => {
      const before = (await client.from('sessions').select('id')).data.length;
      const { error, status } = await client.from('sessions').insert([row(), row(change)]);
      expectEq([status, error?.code], [wantStatus, wantCode], 'error');
      expect(typeof error?.message === 'string' && error.message.length > 0, 'message');
      const after = (await client.from('sessions').select('id')).data.length;
      expectEq(after, before, 'rows stored (a refused batch stores none)');
    });
  }

  await check('tables: filters gte, lt, neq, in, is, order and offset', async () => {
    const starts = ['2026-02-01T08:00:00Z', '2026-02-01T09:00:00Z', '2026-02-01T10:00:00Z'];
    const { error } = await client.from('sessions').insert(
      starts.map((s, i) =>
        row({ started_at: s, status: i === 1 ? 'started' : 'paused', device_id: i === 2 ? null : 'd' }),
      ),
    );
    expect(!error, error?.message);
    const q = () => client.from('sessions').select('started_at, status, device_id');
    const range = await q()
      .gte('started_at', '2026-02-01T08:30:00+00:00')
      .lt('started_at', '2026-02-01T11:00:00+01:00')
      .order('started_at', { ascending: false });
    expectEq(range.data?.map((r) => r.started_at), ['2026-02-01T09:00:00+00:00'], 'gte/lt');
    const neq = await q().gte('started_at', '2026-02-01T00:00:00Z').neq('status', 'paused');
    expectEq(neq.data?.length, 1, 'neq');
    const inList = await q().in('started_at', [starts[0], starts[2]]);
    expectEq(inList.data?.length, 2, 'in');
    const isNull = await q().gte('started_at', '2026-02-01T00:00:00Z').is('device_id', null);
    expectEq(isNull.data?.length, 1, 'is null');
    const page = await q()
      .gte('started_at', '2026-02-01T00:00:00Z')
      .order('started_at')
      .range(1, 1);
    expectEq(page.data?.map((r) => r.started_at), ['2026-02-01T09:00:00+00:00'], 'offset');
  });

  await check('tables: a limit that is no number is a 400, not a 500', async () => {
    const { status, error } = await client.from('sessions').select('id').limit(Number.NaN);
    expectEq([status, error?.code], [400, 'PGRST100'], 'error');
  });

  await check('tables: a filter on an unknown column is 42703', async () => {
    const { error } = await client.from('projects').select('id').eq('colour', 'red');
    expectEq(error?.code, '42703', 'code');
  });

  await check('tables: an insight insert stores the row', async () => {
    const { error, status } = await client
      .from('insights')
      .insert({ user_id: USER, type: 'deep_work', content: 'Nice.' });
    expectEq([status, error], [201, null], 'insert');
  });

  await check('tables: a lost reply still stored the row', async () => {
    // The seed drops the reply of the first insights insert carrying this text.
    const { error } = await client
      .from('insights')
      .insert({ user_id: USER, type: 'deep_work', content: 'lost reply' });
    expect(error, 'the client sees a failure');
    const { data } = await client.from('insights').select('content').eq('content', 'lost reply');
    expectEq(data?.length, 1, 'rows stored');
  });

  await check('functions: generate-insight answers with the scripted insight', async () => {
    const { data, error } = await client.functions.invoke('generate-insight', {
      body: { type: 'weekly_summary' },
    });
    expect(!error, error?.message);
    expectEq(data.insight, 'You coded 12.5 hours.', 'insight');
  });
}

async function publishableKeyChecks(info) {
  await check('keys: an sb_publishable_ key signs in, refreshes, reads and writes', async () => {
    expect(info.publishable_key.startsWith('sb_publishable_'), 'key shape');
    const { client } = await signedIn(info, info.publishable_key);
    const refreshed = await client.auth.refreshSession();
    expect(!refreshed.error, refreshed.error?.message);
    const { data, error } = await client.from('projects').select('id').eq('name', 'api').single();
    expect(!error, error?.message);
    expectEq(data.id, PROJECT, 'id');
    const inserted = await client.from('sessions').insert([row({ status: 'started' })]);
    expect(!inserted.error, inserted.error?.message);
  });
}

async function messagesChecks(info) {
  const anthropic = (opts = {}) =>
    new Anthropic({ apiKey: info.api_key, baseURL: info.url, maxRetries: 0, ...opts });
  const ask = (client, body = {}, options) =>
    client.messages.create(
      {
        model: 'claude-sonnet-4-6',
        max_tokens: 512,
        messages: [{ role: 'user', content: 'Say hi.' }],
        ...body,
      },
      options,
    );
  async function refusal(promise) {
    try {
      await promise;
    } catch (e) {
      return e;
    }
    throw new Error('the request was accepted');
  }

  await check('messages: the current SDK (bearer key, newest version) gets a text block', async () => {
    const reply = await ask(anthropic());
    expectEq(reply.content[0].type, 'text', 'block type');
    expect(reply.content[0].text.length > 0, 'text');
  });

  await check('messages: x-api-key with anthropic-version 2023-06-01 is accepted', async () => {
    const client = anthropic({
      apiKey: null,
      defaultHeaders: { 'x-api-key': info.api_key, 'anthropic-version': '2023-06-01' },
    });
    const reply = await ask(client);
    expectEq(reply.type, 'message', 'type');
  });

  const refused = [
    ['an unknown model', {}, { model: 'claude-nonexistent' }, 404, 'not_found_error'],
    ['a role of "robot"', {}, { messages: [{ role: 'robot', content: 'hi' }] }, 400, 'invalid_request_error'],
    ['no messages', {}, { messages: [] }, 400, 'invalid_request_error'],
    ['a wrong key', { apiKey: 'wrong' }, {}, 401, 'authentication_error'],
    ['temperature on the newest version', {}, { temperature: 0.5 }, 400, 'invalid_request_error'],
    [
      'an unknown anthropic-version',
      { defaultHeaders: { 'anthropic-version': '1999-01-01' } },
      {},
      400,
      'invalid_request_error',
    ],
  ];
  for (const [what, clientOpts, body, status, type] of refused) {
    await check(`messages: ${what} is refused (${status} ${type})`, async () => {
      const e = await refusal(ask(anthropic(clientOpts), body));
      expectEq([e.status, e.error?.type, e.error?.error?.type], [status, 'error', type], 'error');
      expect(e.requestID, 'request id');
    });
  }

  await check('messages: temperature is still accepted on 2023-06-01', async () => {
    const client = anthropic({ defaultHeaders: { 'anthropic-version': '2023-06-01' } });
    const reply = await ask(client, { temperature: 0.5 });
    expectEq(reply.type, 'message', 'type');
  });
}

try {
  const lostReply = {
    faults: [
      { method: 'POST', path: '/rest/v1/insights', times: 1, after_route: true, close: true },
    ],
  };
  // The first insights insert of the table checks is a plain one: let it pass.
  lostReply.faults.unshift({ method: 'POST', path: '/rest/v1/insights', times: 1 });
  const real = await startBackend('real', seed(lostReply));
  const strict = await startBackend('strict', seed({ refresh_token_reuse_interval_seconds: 0 }));
  await authChecks(real, false);
  await authChecks(strict, true);
  await tableChecks(real);
  await publishableKeyChecks(real);
  await messagesChecks(real);
} catch (e) {
  failed += 1;
  console.log(`FAIL set-up: ${e && e.stack ? e.stack : e}`);
} finally {
  for (const child of children) child.kill('SIGTERM');
  rmSync(folder, { recursive: true, force: true });
}

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 && passed > 0 ? 0 : 1);
