// The screen under React's strict mode, where every effect runs, is torn down and runs
// again: the first run must leave nothing behind.
import { act, StrictMode } from 'react'
import { createRoot } from 'react-dom/client'
import { afterEach, describe, expect, it, vi } from 'vitest'
import App from './App'
import type { AppStatus } from './records'
import type { ShellBridge, ShellEvent } from './shell'

;(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true

const tool = { installed: true, active: false, base_url: null, active_since: null }
const STATUS: AppStatus = {
  has_key: true,
  key_suffix: 'x9Qz',
  keys: { claude: null, codex: 'x9Qz' },
  account_email: null,
  codex: tool,
  claude: tool,
  drift_recovered_tools: [],
}
const ANSWERS: Record<string, unknown> = {
  app_version: '2.0.2',
  get_status: STATUS,
  get_effective_config: { base_url: 'https://gw.example', source: 'baked', notice: null, fetched_at: null },
  get_avatar: [137, 80, 78, 71, 13, 10, 26, 10],
  detect_env_conflicts: [],
  health_check: [],
  get_usage: { summary: null, live: false, error: null },
  test_connection: { ok: true, status: 200, error: null, usage: null },
  deduzi_codex_on: { ...STATUS, codex: { ...tool, active: true } },
}

function recordingBridge() {
  const calls: string[] = []
  const handlers = new Map<number, { event: string; h: (e: ShellEvent) => void }>()
  let id = 0
  const bridge: ShellBridge = {
    invoke: (cmd) => {
      calls.push(cmd)
      return cmd in ANSWERS ? Promise.resolve(ANSWERS[cmd]) : Promise.resolve(null)
    },
    listen: (event, h) => {
      const n = ++id
      calls.push(`listen ${event}`)
      return Promise.resolve(() => {
        calls.push(`unlisten ${event}`)
        handlers.delete(n)
      }).then((un) => {
        handlers.set(n, { event, h })
        return un
      })
    },
  }
  const emit = (event: string) => {
    for (const [n, x] of handlers) if (x.event === event) x.h({ event, id: n, payload: null })
  }
  return { bridge, calls, emit, live: () => [...handlers.values()].map((x) => x.event) }
}

afterEach(() => {
  delete window.__ORVANE__
  vi.restoreAllMocks()
})

describe('strict mode', () => {
  it('keeps one subscription per event, revokes the first avatar URL and toggles once per tray press', async () => {
    const r = recordingBridge()
    window.__ORVANE__ = r.bridge
    const made: string[] = []
    const revoked: string[] = []
    URL.createObjectURL = vi.fn(() => {
      made.push(`blob:${made.length}`)
      return made[made.length - 1]
    })
    URL.revokeObjectURL = vi.fn((u: string) => void revoked.push(u))
    const host = document.createElement('div')
    const root = createRoot(host)
    await act(async () => root.render(<StrictMode><App /></StrictMode>))
    await act(async () => new Promise((ok) => setTimeout(ok, 50)))
    expect(r.live().sort()).toEqual(['claude-install-done', 'claude-install-log', 'tray_toggle_claude', 'tray_toggle_codex'])
    expect(made.length - revoked.length).toBeLessThanOrEqual(1)
    await act(async () => r.emit('tray_toggle_codex'))
    await act(async () => new Promise((ok) => setTimeout(ok, 50)))
    expect(r.calls.filter((c) => c === 'deduzi_codex_on')).toHaveLength(1)
    act(() => root.unmount())
    expect(r.live()).toEqual([])
    expect(revoked).toEqual(made)
  })
})
