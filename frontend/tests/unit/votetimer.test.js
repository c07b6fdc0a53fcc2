import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { COOL_DOWN_CAP_MS, coolDownWait, readyState, startCoolDown } from '../../src/lib/votetimer.js'

const HOUR = 3600 * 1000
const start = Date.parse('2026-12-15T12:00:00Z')

describe('vote cool-down timer', () => {
  beforeEach(() => {
    vi.useFakeTimers()
    vi.setSystemTime(start)
  })
  afterEach(() => vi.useRealTimers())

  const cooling = (ms) => ({ canVote: false, nextVoteAt: new Date(start + ms).toISOString(), votedServerId: 3 })

  it('fires 1 s after a near nextVoteAt, and after 1 s for a past one', () => {
    for (const [ahead, fires] of [[5 * HOUR, 5 * HOUR + 1000], [-HOUR, 1000]]) {
      vi.setSystemTime(start)
      const ready = vi.fn()
      startCoolDown(cooling(ahead), ready)
      vi.advanceTimersByTime(fires - 1)
      expect(ready).not.toHaveBeenCalled()
      vi.advanceTimersByTime(1)
      expect(ready).toHaveBeenCalledTimes(1)
    }
  })

  it('re-arms at the 26 h cap until a later nextVoteAt', () => {
    const ready = vi.fn()
    startCoolDown(cooling(60 * HOUR), ready)
    vi.advanceTimersByTime(COOL_DOWN_CAP_MS)
    expect(ready).not.toHaveBeenCalled() // not "can vote" at 26 h
    vi.advanceTimersByTime(COOL_DOWN_CAP_MS)
    expect(ready).not.toHaveBeenCalled()
    vi.advanceTimersByTime(60 * HOUR + 1000 - 2 * COOL_DOWN_CAP_MS - 1)
    expect(ready).not.toHaveBeenCalled()
    vi.advanceTimersByTime(1)
    expect(ready).toHaveBeenCalledTimes(1)
  })

  it('starts nothing for a state that can vote or has no readable time, and cancels', () => {
    const ready = vi.fn()
    startCoolDown({ canVote: true, nextVoteAt: cooling(HOUR).nextVoteAt }, ready)
    startCoolDown({ canVote: false, nextVoteAt: null }, ready)
    startCoolDown({ canVote: false, nextVoteAt: 'soon' }, ready)
    const cancel = startCoolDown(cooling(30 * HOUR), ready)
    vi.advanceTimersByTime(COOL_DOWN_CAP_MS)
    cancel()
    vi.advanceTimersByTime(10 * HOUR)
    expect(ready).not.toHaveBeenCalled()
    expect(vi.getTimerCount()).toBe(0)
  })

  it('reads waits and the ready state', () => {
    expect(coolDownWait(null, start)).toBe(null)
    expect(coolDownWait('2026-12-15T12:00:10Z', start)).toBe(11000)
    expect(readyState({ canVote: false, nextVoteAt: 'x', votedServerId: 3, character: 'Hero' })).toEqual({
      canVote: true,
      nextVoteAt: null,
      votedServerId: 0,
      character: 'Hero',
    })
  })
})
