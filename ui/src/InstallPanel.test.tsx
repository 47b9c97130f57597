// The install panel under an installer that prints as much as it likes: whatever the shape of
// its output, the window renders the log at most once a frame and holds a bounded tail.
import { act, Profiler } from 'react'
import { createRoot, type Root } from 'react-dom/client'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import App from './App'
import { INSTALL_LINE_MAX_CHARS, INSTALL_LOG_MAX_CHARS, INSTALL_LOG_MAX_LINES } from './InstallPanel'
import type { AppStatus } from './records'
import type { ShellBridge, ShellEvent } from './shell'
import { setLanguage } from './texts'

;(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true

const tool = { installed: true, active: false, base_url: null, active_since: null }
const STATUS: AppStatus = {
  has_key: true,
  key_suffix: 'x9Qz',
  keys: { claude: 'x9Qz', codex: 'x9Qz' },
  account_email: null,
  codex: tool,
  claude: { ...tool, installed: false },
  drift_recovered_tools: [],
}
const ANSWERS: Record<string, unknown> = {
  app_version: '2.0.2',
  get_status: STATUS,
  get_effective_config: { base_url: 'https://gw.example', source: 'baked', notice: null, fetched_at: null },
  get_avatar: null,
  detect_env_conflicts: [],
  health_check: [],
  get_usage: { summary: null, live: false, error: null },
  test_connection: { ok: true, status: 200, error: null, usage: null },
  claude_install_plan: { supported: true, command: 'curl -fsSL https://installer.example/install.sh | bash' },
}

function bridge() {
  const handlers = new Map<number, { event: string; h: (e: ShellEvent) => void }>()
  let id = 0
  const shell: ShellBridge = {
    // the installer runs until the test ends
    invoke: (cmd) => (cmd === 'install_claude_code' ? new Promise(() => {}) : Promise.resolve(ANSWERS[cmd] ?? null)),
    listen: (event, h) => {
      const n = ++id
      handlers.set(n, { event, h })
      return Promise.resolve(() => void handlers.delete(n))
    },
  }
  const emit = (event: string, payload: unknown) => {
    for (const [n, x] of handlers) if (x.event === event) x.h({ event, id: n, payload })
  }
  return { shell, emit }
}

const settle = () => act(async () => new Promise((ok) => setTimeout(ok, 20)))

function button(host: HTMLElement, text: string): HTMLButtonElement {
  const b = [...host.querySelectorAll('button')].find((x) => x.textContent === text)
  if (!b) throw new Error(`no button "${text}" in: ${host.textContent}`)
  return b
}

const bar = (n: number) => `[${'#'.repeat(n % 50).padEnd(50)}] ${n}%`
const SHAPES: { name: string; lines: string[]; last: string }[] = [
  { name: 'long lines', lines: Array.from({ length: 500 }, (_, i) => `${i}:` + 'x'.repeat(64 * 1024)), last: '499:' },
  {
    name: 'a progress bar redrawn with \\r on one line',
    lines: ['downloading', Array.from({ length: 1200 }, (_, i) => '\r' + bar(i)).join('') + '\r'],
    last: bar(1199),
  },
  {
    name: 'many \\r-drawn lines',
    lines: Array.from({ length: 400 }, (_, i) => Array.from({ length: 100 }, (_, j) => '\r' + bar(i + j)).join('')),
    last: bar(399 + 99),
  },
  { name: 'a burst of short lines', lines: Array.from({ length: 5000 }, (_, i) => `line ${i}`), last: 'line 4999' },
  { name: 'long lines of wide characters', lines: Array.from({ length: 300 }, (_, i) => `${i}:` + '安装'.repeat(40000)), last: '299:' },
]

describe('installer output on the page', () => {
  let host: HTMLDivElement
  let root: Root
  let commits = 0
  let emit: (event: string, payload: unknown) => void

  beforeEach(async () => {
    setLanguage('en')
    const b = bridge()
    window.__ORVANE__ = b.shell
    emit = b.emit
    host = document.createElement('div')
    document.body.append(host)
    root = createRoot(host)
    await act(async () =>
      root.render(
        <Profiler id="app" onRender={() => void commits++}>
          <App />
        </Profiler>,
      ),
    )
    await settle()
    await act(async () => button(host, 'Install').click())
    await settle()
    await act(async () => button(host, 'Run installer').click())
    await settle()
    expect(host.querySelector('.install-panel')).not.toBeNull()
  })
  afterEach(() => {
    act(() => root.unmount())
    host.remove()
    vi.useRealTimers()
    delete window.__ORVANE__
  })

  it.each(SHAPES)('$name: one render a frame, a bounded tail ending with the newest line', async ({ lines, last }) => {
    vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'cancelAnimationFrame'] })
    commits = 0
    // each line its own event, as the shell delivers them
    for (const line of lines) act(() => emit('claude-install-log', line))
    expect(commits).toBeLessThanOrEqual(1)
    act(() => vi.advanceTimersToNextFrame())
    expect(commits).toBeLessThanOrEqual(2)
    const text = host.querySelector('.install-log')?.textContent ?? ''
    const shown = text.split('\n')
    expect(shown.length).toBeLessThanOrEqual(INSTALL_LOG_MAX_LINES)
    // the cut lines' endings are words, not output
    expect(text.length).toBeLessThanOrEqual(INSTALL_LOG_MAX_CHARS + shown.length * 60)
    expect(shown.every((l) => l.length <= INSTALL_LINE_MAX_CHARS + 60)).toBe(true)
    expect(shown.at(-1)!.startsWith(last)).toBe(true)
    expect(text).not.toContain('\r')
  })

  it('says in the page language how much of a cut line went, ', async () => {
    vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'cancelAnimationFrame'] })
    act(() => emit('claude-install-log', 'y'.repeat(INSTALL_LINE_MAX_CHARS + 500)))
    act(() => vi.advanceTimersToNextFrame())
    expect(host.querySelector('.install-log')?.textContent).toBe('y'.repeat(INSTALL_LINE_MAX_CHARS) + ' … (500 more characters)')
    act(() => setLanguage('zh'))
    expect(host.querySelector('.install-log')?.textContent).toBe('y'.repeat(INSTALL_LINE_MAX_CHARS) + ' …（另有 500 个字符未显示）')
    setLanguage('en')
  })
})
