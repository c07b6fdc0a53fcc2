// The preview back end speaks the real records: its answers have the key
// sets and value types of one real answer of each method, recorded from the
// application against the dev hub (app/e2e_records_test.py, ctest
// app.e2e.Records). The file is TAVRIN_PAGE_RECORDS, or build/test's when
// present; scripts/test.sh names it, and without it there (or on CI) the case
// fails instead of being skipped.
import { existsSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { describe, expect, test } from 'vitest';
import { createFacade } from '../../src/lib/facade.js';
import { createPreview } from '../../src/lib/preview/backend.js';
import { createClock } from '../../src/lib/bench/index.js';
import { shapeDrift } from './shapes.js';
import { FIRST_CALLS } from './helpers.js';
import METHODS from '../../src/lib/methods.json';

const named = process.env.TAVRIN_PAGE_RECORDS;
const path = named || fileURLToPath(new URL('../../../build/test/page-records.json', import.meta.url));
const required = !!named || process.env.CI === 'true';
const present = existsSync(path);
const records = present ? JSON.parse(readFileSync(path, 'utf8')) : null;

// The preview's own arguments for the recorded calls: its sample ids.
const PREVIEW_ARGS = {
  CatalogPage: ['101'],
  ManagedProject: ['101'],
  ProjectMembers: ['101'],
  ProjectStats: ['101', 30],
  VersionFiles: ['first-version', '', false, 0, 200],
  VersionExecChanges: ['first-version'],
  AdminProjects: ['all', '', 0],
  AuditLog: ['', '', 0],
  Catalog: [false],
  Streams: [false],
  Announcements: [false],
  SearchProjects: ['Auro'],
  AddChannel: ['https://twitch.tv/records_probe', '101'],
  ProjectChannels: ['101'],
  AdminChannels: [''],
  SiteAnnounces: [false],
  SiteRating: ['month', false],
  AddNode: [{ name: 'records-probe', domain: 'records-probe.example', location: 'Lab' }],
  NodeInstall: ['601'],
  UpdateNode: ['601', { location: 'Франкфурт' }],
  VoteOptions: ['10004'],
  Vote: ['10004', 'Probe', 5],
};

// The members the hub's records leave out when they are empty, and why each
// is empty on one side or the other; any other member missing on either side
// is drift.
const OPTIONAL_WHY = {
  accessRequestedAt: 'a project whose owner never asked for upload access',
  error: 'a backup, or one of its stores, that did not fail',
  box: 'a backup without the second store',
  changelog: 'a version published without notes',
  publishedAt: 'a version or a release not published yet, a project under review',
  readyAt: 'a version still uploading',
  opensAt: 'a server without an opening date',
  periodStart: 'a node whose traffic period has not begun',
  periodEnd: 'a node whose traffic period has not begun',
  nextAt: 'an agent roll-out with no further offer planned',
  updatedAt: 'a node the agent roll-out has not reached',
  hold: 'a node the agent roll-out does not hold back',
  problem: 'a node without a problem',
  lastTaskError: 'a node whose tasks did not fail',
  joinedAt: 'a node that never joined',
  lastSeenAt: 'a node that never joined',
  withdrawnAt: 'a release not withdrawn',
};
const OPTIONAL = new Set(Object.keys(OPTIONAL_WHY));
// The paths of the empty lists in an answer, list positions as "[]".
function emptyLists(v, at, out = []) {
  if (Array.isArray(v)) {
    if (v.length === 0) out.push(at);
    v.forEach((x) => emptyLists(x, at + '[]', out));
  } else if (v && typeof v === 'object') {
    for (const [k, x] of Object.entries(v)) emptyLists(x, at + '.' + k, out);
  }
  return out;
}
const MAPS = new Set(['notes', 'meta', 'skippedCount']);

describe('the preview speaks the real records', () => {
  test('the recorded answers are there', () => {
    if (!present && required) expect.fail(`no recorded answers at ${path}: build and run ctest -R app.e2e.Records first`);
  });

  // So that the shape of every list's items is compared too.
  test.skipIf(!present)('every list in the recorded answers has an item', () => {
    // The answers the document carried at start come before anything was
    // installed; their shapes are held by the case below.
    // A list the recording machine could not fill for its user (no local
    // volume it may write in, for one run unprivileged) is named with why.
    const unfillable = records.$unfillable ?? {};
    for (const [name, why] of Object.entries(unfillable)) console.info(`${name}: left empty: ${why}`);
    const calls = Object.entries(records).filter(([name]) => !name.startsWith('$') && !Object.hasOwn(unfillable, name));
    const empty = [...new Set(calls.flatMap(([name, v]) => emptyLists(v, name)))].sort();
    expect(empty).toEqual([]);
  });

  test.skipIf(!present)('every recorded answer has its shape in the preview', async () => {
    const clock = createClock();
    const preview = createPreview({ win: { location: { href: 'http://page.test/' } }, timers: clock });
    const run = async (member, ...args) => {
      const p = preview[member](...args);
      let out;
      p.then((v) => (out = { v }), (e) => (out = { e }));
      for (let i = 0; i < 100 && !out; i++) await clock.advance(100);
      if (out?.e) throw out.e;
      return out?.v;
    };
    // The real answers through the real facade, so both sides are reshaped alike.
    const byId = Object.fromEntries(Object.entries(METHODS).map(([name, id]) => [id, name]));
    const real = createFacade({ callById: async (id) => records[byId[id]], on: () => () => {}, clipboard: { set: async () => true } });
    try {
      await run('signIn', 'telegram');
      await clock.advance(6000);
      const account = await run('account');
      expect(account.me.roles.admin).toBe(true);
      // The ids the preview's calls need, from its own answers.
      const managed = await run('managedProject', '101');
      const version = managed.packages.find((p) => p.versions.length > 0).versions[0];
      const idOf = (a) => (a === 'first-version' ? version.id : a);

      // A recorded publish state past idle: the preview scans a folder of
      // its own first, and for an upload that went around a node it uploads
      // until it names one.
      const publishTo = async (want) => {
        if (want.phase === 'idle') return;
        const reached = (st, phase) => st.phase === phase && (phase !== 'uploading' || st.upload.detour.length > 0 || want.upload.detour.length === 0);
        const until = async (phase) => {
          for (let i = 0; i < 200 && !reached(await run('publishState'), phase); i++) await clock.advance(250);
        };
        await run('startPublish', '101', managed.packages[0].id, 'D:/Builds/Aurora');
        await until(want.phase === 'uploading' ? 'scanned' : want.phase);
        if (want.phase !== 'uploading') return;
        await run('continuePublish');
        await until('uploading');
      };

      expect(Object.keys(records)).toEqual(expect.arrayContaining(['Nodes', 'AddNode', 'NodeInstall', 'UpdateNode', 'PublishState', 'SearchProjects', 'AddChannel', 'MyChannels', 'ProjectChannels', 'AdminChannels']));
      const drift = [];
      for (const name of Object.keys(records).filter((n) => !n.startsWith('$')).sort()) {
        const member = name === 'InstalledGames' ? 'games' : name[0].toLowerCase() + name.slice(1);
        const args = (PREVIEW_ARGS[name] ?? []).map(idOf);
        const want = await real[member](...args);
        if (name === 'PublishState') await publishTo(want);
        let got;
        try {
          got = await run(member, ...args);
        } catch (e) {
          drift.push(`${name}: the preview fails (${e.message})`);
          continue;
        }
        drift.push(...shapeDrift(want, got, name, { optional: OPTIONAL, maps: MAPS }));
      }
      expect([...new Set(drift.map((d) => d.replace(/\[\d+\]/g, '[]')))]).toEqual([]);
    } finally {
      preview.stop();
    }
  });

  // The answers the document carried at start are the calls' own records.
  test.skipIf(!present)("the document's first answers have the calls' shapes", () => {
    const first = records.$first;
    expect(Object.keys(first ?? {}).sort()).toEqual([...FIRST_CALLS].sort());
    const drift = Object.keys(first).flatMap((name) => shapeDrift(records[name], first[name], name, { optional: OPTIONAL, maps: MAPS }));
    expect(drift).toEqual([]);
  });
});
