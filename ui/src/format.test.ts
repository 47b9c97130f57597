import { describe, expect, it } from 'vitest'
import { formatDate, formatDuration, formatMoney } from './format'

describe('formatting', () => {
  it.each([
    [1.5, '$1.50'],
    [0, '$0.00'],
    [12.345, '$12.35'],
    [0.004, '$0.00'],
    [1234.5, '$1234.50'],
    [-2.1, '-$2.10'],
  ])('money %s', (v, want) => expect(formatMoney(v)).toBe(want))

  it('dates are local dates with the language separator, padded', () => {
    const t = new Date(2026, 2, 9, 23, 59).getTime() / 1000
    expect(formatDate(t, 'en')).toBe('2026-03-09')
    expect(formatDate(t, 'zh')).toBe('2026/03/09')
    for (const bad of [NaN, Infinity, 1e20, null, undefined]) expect(formatDate(bad as number, 'en')).toBe('')
  })

  it.each([
    [0, 'en', '1 min'],
    [-5, 'en', '1 min'],
    [59, 'en', '59 min'],
    [60, 'en', '1 hr'],
    [125, 'en', '2 hr 5 min'],
    [125, 'zh', '2 小时 5 分钟'],
    [0.5, 'zh', '1 分钟'],
  ] as const)('duration %s in %s', (m, lang, want) => expect(formatDuration(m, lang)).toBe(want))
})
