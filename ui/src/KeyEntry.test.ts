import { describe, expect, it } from 'vitest'
import { LOGIN_POLL_MIN_MS, loginPollWaitMs, TIMER_MAX_MS } from './KeyEntry'

describe('the sign-in poll wait', () => {
  const cases: { interval: number; msLeft: number; want: number }[] = [
    { interval: 5, msLeft: 600_000, want: 5_000 },
    // at least a second
    { interval: 0, msLeft: 600_000, want: LOGIN_POLL_MIN_MS },
    { interval: 0.2, msLeft: 600_000, want: LOGIN_POLL_MIN_MS },
    { interval: -3, msLeft: 600_000, want: LOGIN_POLL_MIN_MS },
    { interval: Number.NaN, msLeft: 600_000, want: LOGIN_POLL_MIN_MS },
    // the portal's interval passed through whole: never past the deadline nor past a timer
    { interval: 18446744073709551615, msLeft: 600_000, want: 600_000 },
    { interval: 18446744073709551615, msLeft: 1e22, want: TIMER_MAX_MS },
    { interval: 5, msLeft: 2_500, want: 2_500 },
    // under a second left, or past the deadline: the next step ends the sign-in
    { interval: 5, msLeft: 300, want: LOGIN_POLL_MIN_MS },
    { interval: 5, msLeft: -50, want: LOGIN_POLL_MIN_MS },
  ]
  it.each(cases)('interval $interval s with $msLeft ms left waits $want ms', ({ interval, msLeft, want }) => {
    expect(loginPollWaitMs(interval, msLeft)).toBe(want)
  })
})
