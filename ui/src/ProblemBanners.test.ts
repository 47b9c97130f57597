import { afterEach, describe, expect, it } from 'vitest'
import { driftToolNames, healthKindLabel, repairKinds } from './ProblemBanners'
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
})
