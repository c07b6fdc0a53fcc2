// Sample hub answers for the screen tests.
export const stream = (id, more = {}) => ({
  channelId: id,
  platform: 'twitch',
  name: 'Streamer ' + id,
  avatar: '',
  url: 'https://www.twitch.tv/s' + id,
  embed: '/embed/twitch/s' + id,
  title: 'Title ' + id,
  category: 'Lineage II',
  viewers: 100 + id,
  since: '',
  preview: '/streampic/' + String(id).padStart(32, '0') + '?t=1',
  project: null,
  ...more,
});
export const feed = (streams, platforms = ['twitch', 'youtube']) => ({ streams, platforms });

export const server = (id, more = {}) => ({
  id,
  name: 'Server' + id,
  title: '',
  website: 'https://s' + id + '.example',
  chronicle: 'Interlude',
  chronicleSlug: 'interlude',
  rate: 'x' + id,
  players: 0,
  votes: 10 * id,
  votesTotal: 100 * id,
  tier: 0,
  inRating: true,
  registered: '2025-01-01',
  opensOn: '2026-01-15',
  projectId: 0,
  ...more,
});
export const siteList = (servers, more = {}) => ({
  enabled: true,
  servers,
  chronicles: [{ slug: 'interlude', name: 'Interlude', main: true, count: servers.length }],
  totals: { servers: servers.length, votes: servers.reduce((a, x) => a + x.votes, 0) },
  updatedAt: '2026-01-15T09:00:00Z',
  stale: false,
  now: new Date().toISOString(),
  ...more,
});
export const canVote = (more = {}) => ({ enabled: true, telegram: true, canVote: true, nextVoteAt: null, votedServerId: 0, character: '', servers: [], ...more });
