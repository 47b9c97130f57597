// The whole screen in each language: every word it shows or says (tooltips and screen-reader
// labels too) in the page's language, and a focus that another copy's change leaves alone.
import { act } from 'react'
import { createRoot, type Root } from 'react-dom/client'
import { afterEach, describe, expect, it, vi } from 'vitest'
import App from './App'
import type { AppStatus } from './records'
import type { ShellBridge } from './shell'
import { fill, setLanguage, UI_TEXTS } from './texts'

;(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true

const tool = { installed: true, active: false, base_url: null, active_since: null }
const SIGNED_IN: AppStatus = {
  has_key: true,
  key_suffix: 'x9Qz',
  keys: { claude: 'x9Qz', codex: 'x9Qz' },
  account_email: null,
  codex: tool,
  claude: tool,
  drift_recovered_tools: [],
}
const SIGNED_OUT: AppStatus = { ...SIGNED_IN, has_key: false, key_suffix: null, keys: { claude: null, codex: null } }
const PORT_TAKEN = 'local proxy error: cannot bind 127.0.0.1:18737: Address already in use (os error 98)'

type Answer = unknown | (() => unknown)
function shell(answers: Record<string, Answer>) {
  const calls: string[] = []
  const bridge: ShellBridge = {
    invoke: (cmd) => {
      calls.push(cmd)
      const a = cmd in answers ? answers[cmd] : BASE[cmd]
      try {
        return Promise.resolve(typeof a === 'function' ? (a as () => unknown)() : (a ?? null))
      } catch (e) {
        return Promise.reject(e)
      }
    },
    listen: () => Promise.resolve(() => {}),
  }
  return { bridge, calls }
}
const BASE: Record<string, Answer> = {
  app_version: '2.0.2',
  get_status: SIGNED_IN,
  get_effective_config: { base_url: 'https://gw.example', source: 'baked', notice: null, fetched_at: null },
  get_avatar: null,
  detect_env_conflicts: [],
  health_check: [],
  get_usage: { summary: null, live: false, error: null },
  test_connection: { ok: true, status: 200, error: null, usage: null },
}

const settle = () => act(async () => new Promise((ok) => setTimeout(ok, 30)))

let root: Root | null = null
let host: HTMLDivElement
async function open(answers: Record<string, Answer>, lang: 'en' | 'zh') {
  setLanguage(lang)
  const s = shell(answers)
  window.__ORVANE__ = s.bridge
  host = document.createElement('div')
  document.body.append(host)
  root = createRoot(host)
  await act(async () => root!.render(<App />))
  await settle()
  return s
}

afterEach(() => {
  if (root) act(() => root!.unmount())
  root = null
  host?.remove()
  delete window.__ORVANE__
  setLanguage('en')
  vi.restoreAllMocks()
})

// Latin words a Chinese screen may hold: names, and the words the Chinese texts keep as they are.
const NAMES = /Orvane|Radazo|Codex|Claude Code|Claude|CLI|VS Code|Desktop|API|key|token|PNG|EN|sk-\.\.\.|v\d[\d.]*|gw\.example/g
const latinWords = (text: string) => text.replace(NAMES, '').match(/[A-Za-z]{2,}/g) ?? []

describe('the Chinese screen', () => {
  it('every tooltip and screen-reader label is Chinese, except the language button that speaks to readers of English', async () => {
    await open({}, 'zh')
    const said = [...host.querySelectorAll('[title], [aria-label]')].flatMap((el) =>
      ['title', 'aria-label'].map((a) => [el.className, a, el.getAttribute(a) ?? ''] as const),
    )
    expect(said.length).toBeGreaterThan(4)
    const english = said.filter(([cls, a, text]) => latinWords(text).length > 0 && !(cls === 'lang-toggle' && a === 'title'))
    expect(english).toEqual([])
    const theme = host.querySelector('.theme-toggle')!
    expect([theme.getAttribute('aria-label'), theme.getAttribute('title')]).toEqual([
      UI_TEXTS.theme_label_system.zh,
      UI_TEXTS.theme_title_system.zh,
    ])
  })

  const failures: { name: string; answers: Record<string, Answer>; lang: 'en' | 'zh' }[] = [
    { name: 'Chinese', answers: {}, lang: 'zh' },
    { name: 'English', answers: {}, lang: 'en' },
  ]
  it.each(failures)('the loading view that failed says so in $name, with no "loading" heading above', async ({ lang }) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    await open(
      {
        get_status: () => {
          throw 'io error on /d/state.json: Permission denied (os error 13)'
        },
      },
      lang,
    )
    const heading = host.querySelector('.loading')?.textContent
    expect(heading).toBe(UI_TEXTS.loading_failed[lang])
    expect(host.textContent).not.toContain(UI_TEXTS.loading[lang])
    expect(host.querySelector('[role="alert"]')).not.toBeNull()
  })
})

describe('a switch-on refused because another program holds the port', () => {
  it.each(['en', 'zh'] as const)('names the port in %s and asks the health check what holds it', async (lang) => {
    const s = await open({ deduzi_codex_on: () => { throw PORT_TAKEN } }, lang)
    const sw = host.querySelector<HTMLButtonElement>('[data-tool="codex"] [role="switch"]')!
    const before = s.calls.filter((c) => c === 'health_check').length
    await act(async () => sw.click())
    await settle()
    expect(host.querySelector('[role="alert"]')?.textContent).toContain(fill(UI_TEXTS.proxy_port_taken_switch[lang], { port: 18737 }))
    expect(host.textContent).not.toContain('cannot bind')
    expect(s.calls.filter((c) => c === 'health_check').length).toBeGreaterThan(before)
  })
})

describe("another copy's sign-out", () => {
  const rows: { name: string; focus: string; then: string }[] = [
    { name: 'a focus still on the screen stays', focus: '.theme-toggle', then: '.theme-toggle' },
    { name: 'a focus whose control went moves to the key field', focus: '[data-tool="codex"] [role="switch"]', then: 'input[type="password"]' },
  ]
  it.each(rows)('$name', async ({ focus, then }) => {
    let status = SIGNED_IN
    await open({ get_status: () => status }, 'en')
    host.querySelector<HTMLElement>(focus)!.focus()
    expect(document.activeElement).toBe(host.querySelector(focus))
    // the other copy signs out; this window reads the status again when it comes back
    status = SIGNED_OUT
    await act(async () => window.dispatchEvent(new Event('focus')))
    await settle()
    expect(host.querySelector('input[type="password"]')).not.toBeNull()
    expect(document.activeElement).toBe(host.querySelector(then))
  })
})
