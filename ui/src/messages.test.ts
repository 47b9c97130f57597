import { afterEach, describe, expect, it } from 'vitest'
import { failedMessage, wordMessage } from './messages'
import { setLanguage, UI_TEXTS } from './texts'

afterEach(() => setLanguage('en'))

// A caption and the command's error: a code the table knows is worded, anything else is the
// backend's own text as it came.
describe('a failed action in the error bar', () => {
  it.each(['en', 'zh'] as const)('words its code in %s', (lang) => {
    setLanguage(lang)
    const caption = UI_TEXTS.status_load_failed[lang]
    const cases: [string, string][] = [
      ['no_codex_key', UI_TEXTS.no_key_codex[lang]],
      ['codex_not_installed:/opt/codex', UI_TEXTS.tool_not_installed[lang]],
      ['timeout', UI_TEXTS.request_timeout[lang]],
      ['invalid JSON in /data/state.json: syntax error', 'invalid JSON in /data/state.json: syntax error'],
    ]
    for (const [error, worded] of cases) expect(wordMessage(failedMessage('status_load_failed', error))).toBe(`${caption}: ${worded}`)
  })
})
