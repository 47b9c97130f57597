import { afterEach, describe, expect, it, vi } from 'vitest'
import { fill, isRetryableError, loadLanguage, setLanguage, translate, translateError, UI_TEXTS, useLanguage } from './texts'

const placeholders = (t: string) => [...t.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort()

afterEach(() => {
  localStorage.clear()
  vi.restoreAllMocks()
  vi.unstubAllGlobals()
  setLanguage('en')
})

describe('the text table', () => {
  it('has both languages for every key, with the same placeholders', () => {
    for (const [key, t] of Object.entries(UI_TEXTS)) {
      expect(t.en.trim(), key).not.toBe('')
      expect(t.zh.trim(), key).not.toBe('')
      expect(placeholders(t.zh), key).toEqual(placeholders(t.en))
    }
    // progress captions end in an ellipsis in both languages
    for (const key of ['signing_out', 'testing', 'switching', 'install_claude_busy', 'env_conflict_fixing',
      'stale_auth_fixing', 'health_fixing', 'updating', 'loading'] as const) {
      expect(UI_TEXTS[key].en.endsWith('…'), key).toBe(true)
      expect(UI_TEXTS[key].zh.endsWith('…'), key).toBe(true)
    }
  })

  it('fills the first occurrence of each placeholder', () => {
    expect(fill(UI_TEXTS.credits_line.en, { used: 3, total: 10, left: 7 })).toBe('3 / 10 · 7 left')
    expect(fill('{a} and {a}', { a: 'x' })).toBe('x and {a}')
    // a value holding "$&" is put in as it is
    expect(fill('{date}', { date: '$&' })).toBe('$&')
  })
})

describe('the language', () => {
  const cases: { stored: string | null; nav: string | undefined; want: 'en' | 'zh' }[] = [
    { stored: 'zh', nav: 'en-US', want: 'zh' },
    { stored: 'en', nav: 'zh-CN', want: 'en' },
    { stored: null, nav: 'zh-TW', want: 'zh' },
    { stored: null, nav: 'ZH', want: 'zh' },
    { stored: null, nav: 'en-US', want: 'en' },
    { stored: null, nav: 'fr', want: 'en' },
    { stored: 'fr', nav: 'zh-CN', want: 'zh' },
    { stored: null, nav: undefined, want: 'en' },
  ]
  it.each(cases)('stored $stored with browser $nav gives $want', ({ stored, nav, want }) => {
    if (stored !== null) localStorage.setItem('orvane-lang', stored)
    if (nav === undefined) vi.stubGlobal('navigator', undefined)
    else vi.spyOn(navigator, 'language', 'get').mockReturnValue(nav)
    expect(loadLanguage()).toBe(want)
  })

  it('setLanguage stores the choice and tells subscribers, and does nothing for the same language', async () => {
    const { act } = await import('react')
    const { createRoot } = await import('react-dom/client')
    ;(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true
    let renders = 0
    function Probe() {
      const [lang] = useLanguage()
      renders++
      return <span>{lang}</span>
    }
    const host = document.createElement('div')
    const root = createRoot(host)
    await act(async () => root.render(<Probe />))
    const before = renders
    const setItem = vi.spyOn(Storage.prototype, 'setItem')
    await act(async () => setLanguage('en'))
    expect(renders).toBe(before)
    expect(setItem).not.toHaveBeenCalled()
    await act(async () => setLanguage('zh'))
    expect(host.textContent).toBe('zh')
    expect(localStorage.getItem('orvane-lang')).toBe('zh')
    expect(translate('cancel')).toBe('取消')
    act(() => root.unmount())
  })

  it('the document says the language shown, and changes with it', () => {
    expect(document.documentElement.lang).toBe('en')
    setLanguage('zh')
    expect(document.documentElement.lang).toBe('zh-CN')
    setLanguage('en')
    expect(document.documentElement.lang).toBe('en')
  })
})

describe('error strings', () => {
  const cases: { error: string; text: string; retry: boolean; warns: boolean }[] = [
    { error: 'invalid_api_key', text: UI_TEXTS.paste_invalid_key.en, retry: false, warns: false },
    { error: 'unrecognized_key', text: UI_TEXTS.paste_unrecognized_key.en, retry: false, warns: false },
    { error: 'signed_out', text: UI_TEXTS.paste_signed_out.en, retry: false, warns: false },
    { error: 'no_codex_key', text: UI_TEXTS.no_key_codex.en, retry: false, warns: false },
    { error: 'no_claude_key', text: UI_TEXTS.no_key_claude.en, retry: false, warns: false },
    { error: 'codex_not_installed', text: UI_TEXTS.tool_not_installed.en, retry: false, warns: false },
    { error: 'claude_not_installed', text: UI_TEXTS.tool_not_installed.en, retry: false, warns: false },
    { error: 'rate_limited', text: UI_TEXTS.rate_limited.en, retry: true, warns: false },
    { error: 'server_error:503', text: UI_TEXTS.upstream_unavailable.en, retry: true, warns: false },
    { error: 'timeout', text: UI_TEXTS.request_timeout.en, retry: true, warns: false },
    { error: 'network_unreachable', text: UI_TEXTS.network_unreachable.en, retry: true, warns: false },
    { error: 'bad_response:missing data field', text: UI_TEXTS.bad_response.en, retry: true, warns: false },
    {
      error: 'data_folder_busy: another copy of the application is busy with the same data folder (/d/.state.lock still locked after 1500 ms)',
      text: UI_TEXTS.data_folder_busy.en,
      retry: false,
      warns: false,
    },
    // codes no row knows: the generic text with the string itself
    { error: 'http_status:418', text: 'Something went wrong: http_status:418', retry: false, warns: true },
    { error: 'endpoint_missing', text: 'Something went wrong: endpoint_missing', retry: false, warns: true },
    {
      error: 'io error on /d/state.json: Permission denied (os error 13)',
      text: 'Something went wrong: io error on /d/state.json: Permission denied (os error 13)',
      retry: false,
      warns: true,
    },
    { error: 'constructor', text: 'Something went wrong: constructor', retry: false, warns: true },
    // the proxy's port taken, by the system's error number; any other bind failure as it came
    {
      error: 'local proxy error: cannot bind 127.0.0.1:18737: Address already in use (os error 98)',
      text: fill(UI_TEXTS.proxy_port_taken_switch.en, { port: 18737 }),
      retry: false,
      warns: false,
    },
    {
      error: 'local proxy error: cannot bind 127.0.0.1:18737: Permission denied (os error 13)',
      text: 'Something went wrong: local proxy error: cannot bind 127.0.0.1:18737: Permission denied (os error 13)',
      retry: false,
      warns: true,
    },
    { error: '', text: UI_TEXTS.connection_failed.en, retry: false, warns: true },
  ]
  it.each(cases)('"$error"', ({ error, text, retry, warns }) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    expect(translateError(error)).toBe(text)
    expect(isRetryableError(error)).toBe(retry)
    expect(warn.mock.calls).toEqual(warns ? [['translateError: unrecognised error code:', error]] : [])
  })

  it('follows the current language', () => {
    setLanguage('zh')
    expect(translateError('timeout')).toBe(UI_TEXTS.request_timeout.zh)
    expect(translateError('data_folder_busy: /d/.state.lock')).toBe(UI_TEXTS.data_folder_busy.zh)
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    expect(translateError('http_status:500')).toBe('操作失败：http_status:500')
  })
})
