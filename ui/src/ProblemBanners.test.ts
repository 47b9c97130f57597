import { afterEach, describe, expect, it } from 'vitest'
import { driftToolNames, envFixLeftovers, healthKindLabel, repairKinds } from './ProblemBanners'
import { setLanguage } from './texts'

afterEach(() => setLanguage('en'))

describe('banner rules', () => {
  it('repairs the fixable kinds once each, in order of first sight', () => {
    const issue = (kind: string, fixable: boolean) => ({ kind, detail: '', fixable })
    expect(repairKinds([issue('b', true), issue('a', false), issue('c', true), issue('b', true)])).toEqual(['b', 'c'])
    expect(repairKinds([issue('proxy_foreign', false)])).toEqual([])
  })

  it('names the drift tools in list order, anything but codex as Claude Code, in both languages', () => {
    expect(driftToolNames(['claude', 'codex'])).toBe('Claude Code, Codex')
    expect(driftToolNames(['other'])).toBe('Claude Code')
    setLanguage('zh')
    expect(driftToolNames(['codex', 'claude'])).toBe('Codex, Claude Code')
  })

  it('labels the known health kinds and shows any other kind as it is', () => {
    expect(healthKindLabel('proxy_down')).toBe('Local connection not running')
    expect(healthKindLabel('toString')).toBe('toString')
    expect(healthKindLabel('new_kind')).toBe('new_kind')
  })

  it('finds what an environment fix left to the user, and whether it removed anything at all', () => {
    const line = { varName: 'OPENAI_API_KEY', varValue: 'sk', sourceType: 'user', sourcePath: '/h/.profile:4', reason: 'inside a block' }
    const kept = [{ varName: 'OPENAI_API_KEY', sourcePath: '/h/.profile:4', reason: 'inside a block' }]
    const notice = 'the running session still has OPENAI_BASE_URL until you log out and back in (no session bus)'
    const cases: [string, unknown, ReturnType<typeof envFixLeftovers>][] = [
      ['all removed', { removed: [line], kept: [], sessionNotice: null }, null],
      ['an older answer without the lists', { backupPath: '/b' }, null],
      ['not a record', 'done', null],
      ['some kept', { removed: [line], kept: [line], sessionNotice: null }, { kept, sessionNotice: null, nothingRemoved: false }],
      ['all kept', { removed: [], kept: [line], sessionNotice: '' }, { kept, sessionNotice: null, nothingRemoved: true }],
      ['session not reached', { removed: [line], kept: [], sessionNotice: notice }, { kept: [], sessionNotice: notice, nothingRemoved: false }],
    ]
    for (const [what, result, want] of cases) expect(envFixLeftovers(result), what).toEqual(want)
  })
})
