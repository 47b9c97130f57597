import { act } from 'react'
import { createRoot, type Root } from 'react-dom/client'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import App from './App'
import type { ShellBridge } from './shell'
import type { AppStatus } from './status'

;(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true

const STATUS: AppStatus = {
  has_key: true,
  key_suffix: 'x9Qz',
  keys: { claude: null, codex: 'x9Qz' },
  account_email: null,
  codex: { installed: true, active: true, base_url: 'https://gw.example', active_since: '2026-01-01T00:00:00Z' },
  claude: { installed: false, active: false, base_url: null, active_since: null },
  drift_recovered_tools: [],
}

function fakeBridge(answers: Record<string, () => Promise<unknown>>): ShellBridge & { calls: string[] } {
  const calls: string[] = []
  return {
    calls,
    invoke: (cmd) => {
      calls.push(cmd)
      const a = answers[cmd]
      return a ? a() : Promise.reject(`Command ${cmd} not found`)
    },
    listen: () => Promise.resolve(() => {}),
  }
}

let host: HTMLDivElement
let root: Root

async function mount() {
  await act(async () => {
    root.render(<App />)
  })
  const text = (id: string) => host.querySelector(`[data-testid="${id}"]`)?.textContent ?? null
  return { text, alert: () => host.querySelector('[role="alert"]')?.textContent ?? null }
}

beforeEach(() => {
  host = document.createElement('div')
  document.body.append(host)
  root = createRoot(host)
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

afterEach(() => {
  act(() => root.unmount())
  host.remove()
  delete window.__ORVANE__
  vi.restoreAllMocks()
})

describe('first screen', () => {
  it('shows the version and each tool as the status reports it', async () => {
    const b = fakeBridge({
      app_version: () => Promise.resolve('2.0.2'),
      get_status: () => Promise.resolve(STATUS),
    })
    window.__ORVANE__ = b
    const page = await mount()
    expect(page.text('version')).toBe('v2.0.2')
    expect(page.text('codex')).toBe('on')
    expect(page.text('claude')).toBe('not installed')
    expect(page.text('key')).toBe('key …x9Qz')
    expect(page.alert()).toBeNull()
    expect(b.calls.sort()).toEqual(['app_version', 'get_status'])
  })

  it('shows the error string of a rejected get_status and no status', async () => {
    window.__ORVANE__ = fakeBridge({
      app_version: () => Promise.resolve('2.0.2'),
      get_status: () => Promise.reject('io error on /data/state.json: Permission denied (os error 13)'),
    })
    const page = await mount()
    expect(page.alert()).toBe('io error on /data/state.json: Permission denied (os error 13)')
    expect(page.text('status')).toBeNull()
  })

  it('outside the desktop shell reports that the shell is missing', async () => {
    const page = await mount()
    expect(page.alert()).toBe('the desktop shell is not available')
    expect(page.text('version')).toBe('')
  })
})
