// The vote cool-down timer of the vote state: a state that cannot vote and
// names a readable `nextVoteAt` turns into "can vote" 1 s after that moment.
// One wait is at most 26 hours; when `nextVoteAt` lies further ahead the
// timer re-arms at the cap instead of reporting "can vote" early.

export const COOL_DOWN_CAP_MS = 26 * 3600 * 1000

// Milliseconds until 1 s after `nextVoteAt` (never negative), or null when
// the text is missing or unreadable.
export function coolDownWait(nextVoteAt, nowMs) {
  if (typeof nextVoteAt !== 'string' || nextVoteAt === '') return null
  const at = Date.parse(nextVoteAt)
  if (!Number.isFinite(at)) return null
  return Math.max(0, at - nowMs) + 1000
}

// Starts the timer for a vote state; `onReady` runs once when the user may
// vote again. Returns the function that cancels it. A state that can vote, or
// that names no readable `nextVoteAt`, starts nothing.
export function startCoolDown(state, onReady, timers = {}) {
  const now = timers.now ?? (() => Date.now())
  const setTimer = timers.setTimeout ?? ((f, ms) => setTimeout(f, ms))
  const clearTimer = timers.clearTimeout ?? ((id) => clearTimeout(id))
  let id = null
  let cancelled = false
  const arm = () => {
    if (cancelled) return
    const wait = coolDownWait(state?.nextVoteAt, now())
    if (wait === null) return
    if (wait > COOL_DOWN_CAP_MS) {
      id = setTimer(arm, COOL_DOWN_CAP_MS)
      return
    }
    id = setTimer(() => {
      id = null
      if (!cancelled) onReady()
    }, wait)
  }
  if (state && state.canVote === false) arm()
  return () => {
    cancelled = true
    if (id !== null) clearTimer(id)
    id = null
  }
}

// The state the timer turns a cooling-down state into.
export function readyState(state) {
  return { ...state, canVote: true, nextVoteAt: null, votedServerId: 0 }
}
