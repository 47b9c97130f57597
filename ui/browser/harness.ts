// The built page in Debian's chromium, served from a loopback http origin, with a stand-in
// for the desktop shell: every command call and event subscription is recorded in the
// page, answered by the test's table, and events are sent as the shell would send them.
import { mkdirSync, readFileSync, statSync } from 'node:fs'
import { createServer, type Server } from 'node:http'
import type { AddressInfo } from 'node:net'
import { extname, join, normalize } from 'node:path'
import { fileURLToPath } from 'node:url'
import { type Browser, type BrowserContext, chromium, type Page } from 'playwright-core'
import { afterAll, afterEach, beforeAll, expect } from 'vitest'

const UI = fileURLToPath(new URL('..', import.meta.url))
export const DIST = join(UI, 'dist')
export const ARTIFACTS = join(UI, 'test-artifacts')

const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--disable-quic',
]

const TYPES: Record<string, string> = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
}

// Serves ui/dist the way the shell does: by path, "/" as the page, with the types of
// their extensions.
export async function serveDist(): Promise<{ origin: string; close: () => Promise<void> }> {
  const server: Server = createServer((req, res) => {
    let path = new URL(req.url ?? '/', 'http://x').pathname
    if (path === '/') path = '/index.html'
    const file = normalize(join(DIST, path))
    try {
      if (!file.startsWith(DIST + '/') || !statSync(file).isFile()) throw new Error('no file')
      res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream', 'cache-control': 'no-store' })
      res.end(readFileSync(file))
    } catch {
      res.writeHead(404).end()
    }
  })
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok))
  const { port } = server.address() as AddressInfo
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise<void>((ok) => server.close(() => ok())),
  }
}

export async function launchChromium(): Promise<Browser> {
  // Playwright gives the browser a new empty --user-data-dir of its own.
  return chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_FLAGS, headless: true })
}

export interface Call {
  cmd: string
  args: Record<string, unknown>
}

type Answer = unknown | Promise<unknown>
// A responder: returns the answer, or throws (or rejects) with the error string.
export type Responder = (args: Record<string, unknown>) => Answer

export interface Held {
  resolve: (value: unknown) => void
  reject: (error: string) => void
  args: Record<string, unknown>
}

// What the stand-in answers, by command; tests replace entries. Unknown names are
// rejected the way the shell rejects them.
export class StandIn {
  responders = new Map<string, Responder>()
  private held = new Map<string, Held[]>()
  private waiters: { cmd: string; ok: (h: Held) => void }[] = []

  on(cmd: string, r: Responder): this {
    this.responders.set(cmd, r)
    return this
  }

  fail(cmd: string, error: string): this {
    return this.on(cmd, () => {
      throw error
    })
  }

  // Calls of `cmd` wait until the test answers them (nextHeld).
  hold(cmd: string): this {
    return this.on(
      cmd,
      (args) =>
        new Promise((resolve, reject) => {
          const h: Held = { resolve, reject: (e) => reject(e), args }
          const w = this.waiters.findIndex((x) => x.cmd === cmd)
          if (w >= 0) this.waiters.splice(w, 1)[0].ok(h)
          else this.held.set(cmd, [...(this.held.get(cmd) ?? []), h])
        }),
    )
  }

  // The oldest held call of `cmd`, waiting for it when there is none yet.
  nextHeld(cmd: string): Promise<Held> {
    const list = this.held.get(cmd)
    if (list && list.length > 0) return Promise.resolve(list.shift()!)
    return new Promise((ok) => this.waiters.push({ cmd, ok }))
  }

  async answer(cmd: string, args: Record<string, unknown>): Promise<{ ok: boolean; value?: unknown; error?: string }> {
    const r = this.responders.get(cmd)
    if (!r) return { ok: false, error: `Command ${cmd} not found` }
    try {
      return { ok: true, value: (await r(args)) ?? null }
    } catch (e) {
      return { ok: false, error: typeof e === 'string' ? e : String(e) }
    }
  }
}

// Runs in the page before its script: window.__ORVANE__ as the shell gives it.
function installStandIn(label: string | null) {
  type Handler = (e: { event: string; id: number; payload: unknown }) => void
  const w = window as unknown as Record<string, unknown>
  const calls: { cmd: string; args: unknown }[] = []
  const handlers = new Map<number, { event: string; handler: Handler }>()
  let nextId = 1
  const answer = w.__standInAnswer as (cmd: string, args: unknown) => Promise<{ ok: boolean; value?: unknown; error?: string }>
  const invoke = (cmd: string, args?: Record<string, unknown>) => {
    const a = args === undefined ? {} : args
    calls.push({ cmd, args: JSON.parse(JSON.stringify(a)) })
    return answer(cmd, a).then((r) => (r.ok ? r.value : Promise.reject(r.error)))
  }
  const listen = async (event: string, handler: Handler) => {
    const id = nextId++
    await invoke('plugin:event|listen', { event, handler: id })
    handlers.set(id, { event, handler })
    return () => {
      if (handlers.delete(id)) invoke('plugin:event|unlisten', { event, eventId: id }).catch(() => {})
    }
  }
  w.__standInCalls = calls
  w.__standInEmit = (event: string, payload: unknown) => {
    let n = 0
    for (const [id, h] of handlers) {
      if (h.event !== event) continue
      h.handler({ event, id, payload })
      n++
    }
    return n
  }
  const bridge = label === null ? { invoke, listen } : { invoke, listen, windowLabel: label }
  Object.defineProperty(window, '__ORVANE__', { value: Object.freeze(bridge), configurable: false })
}

// The calls less the state watch's background reads: a get_status on its own, where every
// reload of the screen sends get_effective_config right beside it, and the get_display_name it
// sends right after. The watch has tests of its own; elsewhere its reads would make a list of
// calls depend on how long a test takes.
// A tool's switch on the main screen.
export const switchOf = (s: Screen, tool: 'codex' | 'claude') => s.page.locator(`[data-tool="${tool}"] [role="switch"]`)

export function withoutWatchReads(calls: Call[]): Call[] {
  const watchRead = (i: number) => calls[i]?.cmd === 'get_status' && calls[i + 1]?.cmd !== 'get_effective_config'
  return calls.filter((c, i) => !watchRead(i) && !(c.cmd === 'get_display_name' && watchRead(i - 1)))
}

export interface Screen {
  page: Page
  context: BrowserContext
  standIn: StandIn
  calls(): Promise<Call[]>
  // The recorded calls less the event subscriptions and the state watch's reads.
  commands(): Promise<Call[]>
  clearCalls(): Promise<void>
  emit(event: string, payload?: unknown): Promise<number>
}

// Where a controlled clock starts: a fixed moment, so a test that moves it to a fixed time
// never finds that time already past.
export const CLOCK_START = Date.UTC(2026, 11, 16, 11, 0, 0)

export interface OpenOptions {
  locale?: string
  colorScheme?: 'light' | 'dark'
  clock?: boolean
  storage?: Record<string, string>
  // the window label the bridge reports (the real shell reports none)
  windowLabel?: string
}

export async function openScreen(browser: Browser, origin: string, standIn: StandIn, opts: OpenOptions = {}): Promise<Screen> {
  const context = await browser.newContext({
    locale: opts.locale ?? 'en-US',
    colorScheme: opts.colorScheme ?? 'light',
    viewport: { width: 480, height: 720 },
    reducedMotion: 'reduce',
  })
  await context.exposeBinding('__standInAnswer', (_src, cmd: string, args: Record<string, unknown>) => standIn.answer(cmd, args))
  if (opts.storage) {
    await context.addInitScript((entries) => {
      if (sessionStorage.getItem('__seeded')) return
      sessionStorage.setItem('__seeded', '1')
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v)
    }, opts.storage)
  }
  await context.addInitScript(installStandIn, opts.windowLabel ?? null)
  if (opts.clock) {
    // Paused from the first script on: the page's time moves only when the test moves it,
    // however slowly the machine runs the test. Set before any page exists, so no page
    // sees the clock run between the two calls.
    await context.clock.install({ time: CLOCK_START })
    await context.clock.pauseAt(CLOCK_START)
  }
  const page = await context.newPage()
  const errors: string[] = []
  page.on('pageerror', (e) => errors.push(String(e)))
  page.on('console', (m) => {
    // an unhandled rejection shows as a console error of the page
    if (m.type() === 'error' && m.text().startsWith('Uncaught')) errors.push(m.text())
  })
  await page.goto(origin + '/')
  const calls = () => page.evaluate(() => (window as unknown as { __standInCalls: Call[] }).__standInCalls.slice())
  const screen: Screen = {
    page,
    context,
    standIn,
    calls,
    commands: async () => withoutWatchReads(await calls()).filter((c) => !c.cmd.startsWith('plugin:event|')),
    clearCalls: () => page.evaluate(() => void ((window as unknown as { __standInCalls: Call[] }).__standInCalls.length = 0)),
    emit: (event, payload = null) =>
      page.evaluate(([e, p]) => (window as unknown as { __standInEmit: (e: unknown, p: unknown) => number }).__standInEmit(e, p), [
        event,
        payload,
      ] as const),
  }
  pageErrors.set(page, errors)
  return screen
}

const pageErrors = new WeakMap<Page, string[]>()

// No script error and no unhandled rejection reached the page.
export function expectNoPageErrors(page: Page) {
  expect(pageErrors.get(page) ?? []).toEqual([])
}

// Lets the page run the tasks it has queued already (React runs its effects from a posted
// message), so a timer that an effect arms is armed before the test moves the clock.
export async function settle(page: Page): Promise<void> {
  await page.evaluate(
    () =>
      new Promise<void>((ok) => {
        const c = new MessageChannel()
        c.port1.onmessage = () => ok()
        c.port2.postMessage(null)
      }),
  )
}

// The captions of the shown buttons whose text runs over more than one line.
export function wrappedButtons(page: Page): Promise<string[]> {
  return page.evaluate(() =>
    [...document.querySelectorAll('button')]
      .filter((b) => {
        const texts = document.createTreeWalker(b, NodeFilter.SHOW_TEXT)
        for (let t = texts.nextNode(); t; t = texts.nextNode()) {
          const r = document.createRange()
          r.selectNodeContents(t)
          if (r.getClientRects().length > 1) return true
        }
        return false
      })
      .map((b) => b.textContent ?? ''),
  )
}

// Waits until the recorded commands include `cmd` (and returns them).
export async function waitForCall(s: Screen, cmd: string, count = 1): Promise<Call[]> {
  await expect.poll(async () => (await s.commands()).filter((c) => c.cmd === cmd).length, { timeout: 20_000 }).toBeGreaterThanOrEqual(count)
  return s.commands()
}

// A screenshot kept under test-artifacts, checked to show more than a bare background.
export async function keepScreenshot(s: Screen, name: string): Promise<void> {
  mkdirSync(ARTIFACTS, { recursive: true })
  const png = await s.page.screenshot({ path: join(ARTIFACTS, `${name}.png`), fullPage: true })
  const probe = await s.context.newPage()
  const colours = await probe.evaluate(async (b64) => {
    const img = new Image()
    img.src = `data:image/png;base64,${b64}`
    await img.decode()
    const c = document.createElement('canvas')
    c.width = img.width
    c.height = img.height
    const g = c.getContext('2d')!
    g.drawImage(img, 0, 0)
    const px = g.getImageData(0, 0, c.width, c.height).data
    const seen = new Set<number>()
    for (let i = 0; i < px.length; i += 4) seen.add((px[i] << 16) | (px[i + 1] << 8) | px[i + 2])
    return seen.size
  }, png.toString('base64'))
  await probe.close()
  expect(colours, `${name}.png looks blank`).toBeGreaterThan(16)
}

// One browser and one page server for a test file. Every screen opened through the suite is
// checked for page errors and closed after its test.
export function screenSuite() {
  let browser: Browser
  let server: { origin: string; close: () => Promise<void> }
  let open: Screen[] = []
  beforeAll(async () => {
    ;[browser, server] = await Promise.all([launchChromium(), serveDist()])
  })
  afterAll(async () => {
    await browser?.close()
    await server?.close()
  })
  afterEach(async () => {
    for (const s of open) {
      expectNoPageErrors(s.page)
      await s.context.close()
    }
    open = []
  })
  return {
    async open(standIn: StandIn, opts: OpenOptions = {}): Promise<Screen> {
      const s = await openScreen(browser, server.origin, standIn, opts)
      open.push(s)
      return s
    },
  }
}
