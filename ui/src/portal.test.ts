import { describe, expect, it } from 'vitest'
import { connectUrlIn } from './portal'

describe('the sign-in page in the language shown now', () => {
  it.each([
    ['https://portal.orvane.app/en/connect?login=l-1&code=QX7', 'zh', 'https://portal.orvane.app/zh/connect?login=l-1&code=QX7'],
    ['https://portal.orvane.app/zh/connect?login=l-1&code=QX7', 'en', 'https://portal.orvane.app/en/connect?login=l-1&code=QX7'],
    ['https://portal.orvane.app/zh/connect?login=l-1', 'zh', 'https://portal.orvane.app/zh/connect?login=l-1'],
    // a portal under a path of its own
    ['https://example.test/portal/en/connect?login=l-1', 'zh', 'https://example.test/portal/zh/connect?login=l-1'],
    // only the segment before "connect" names the language
    ['https://portal.orvane.app/en/help?next=/en/connect?x', 'zh', 'https://portal.orvane.app/en/help?next=/en/connect?x'],
    ['https://portal.orvane.app/connect?login=l-1&lang=en', 'zh', 'https://portal.orvane.app/connect?login=l-1&lang=en'],
    ['https://portal.orvane.app/fr/connect?login=l-1', 'zh', 'https://portal.orvane.app/fr/connect?login=l-1'],
  ] as const)('%s in %s', (url, lang, want) => {
    expect(connectUrlIn(url, lang)).toBe(want)
  })
})
