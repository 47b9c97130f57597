// Another copy of the application on the same data folder changes the state under this
// window (a switch, the suspend at its exit, a sign-out, a key saved): the window reads the
// status again every few seconds and when it comes back into view, and shows what holds.
import { describe, expect, it } from 'vitest'
import type { AppStatus } from '../src/records'
import { UI_TEXTS } from '../src/texts'
import { STATE_WATCH_MS } from '../src/timers'
import { type Screen, screenSuite, settle, switchOf as sw } from './harness'
import { statusOf, world, type WorldOptions } from './world'

const suite = screenSuite()
// the usage poll's wait at its longest
const USAGE_POLL_MAX_MS = 780_000

const reads = async (s: Screen) => (await s.calls()).filter((c) => c.cmd === 'get_status').length
const comeBack = (s: Screen) => s.page.evaluate(() => window.dispatchEvent(new Event('focus')))
const comeBackAndCount = async (s: Screen) => {
  await comeBack(s)
  return reads(s)
}

// What the screen shows of the things another copy can change.
async function shown(s: Screen) {
  const { page } = s
  const codex = sw(s, 'codex')
  return {
    codex: (await codex.count()) > 0 ? await codex.getAttribute('aria-checked') : null,
    claude: (await sw(s, 'claude').count()) > 0 ? await sw(s, 'claude').getAttribute('aria-checked') : null,
    signIn: await page.locator('section.sign-in').count(),
    codexKey: (await page.locator('[data-tool="codex"] .toggle-key').count()) > 0 ? await page.locator('[data-tool="codex"] .toggle-key').textContent() : null,
    drift: await page.locator('.env-conflict-banner', { hasText: UI_TEXTS.drift_recovered_title.en }).count(),
  }
}

type Shown = Awaited<ReturnType<typeof shown>>

const CHANGES: { what: string; before: WorldOptions; after: AppStatus; expected: Partial<Shown> }[] = [
  { what: 'switches Codex on', before: {}, after: statusOf({ codexOn: true }), expected: { codex: 'true', claude: 'false' } },
  { what: 'quits and so suspends both switches', before: { codexOn: true, claudeOn: true }, after: statusOf({}), expected: { codex: 'false', claude: 'false' } },
  { what: 'signs out', before: { codexOn: true }, after: statusOf({ codexKey: null, claudeKey: null }), expected: { signIn: 1, codex: null } },
  { what: 'saves a key', before: { codexKey: null, claudeKey: null }, after: statusOf({ codexKey: 'N3w1', claudeKey: null }), expected: { signIn: 0, codexKey: '····N3w1' } },
  {
    what: 'finds at its start that Codex was reverted outside',
    before: { codexOn: true },
    after: { ...statusOf({}), drift_recovered_tools: ['codex'] },
    expected: { codex: 'false', drift: 1 },
  },
]

describe('the state watch', () => {
  it.each(CHANGES)('shows it within one period when another copy $what', async ({ before, after, expected }) => {
    const w = world(before)
    const s = await suite.open(w.standIn, { clock: true })
    await s.page.locator('footer').waitFor()
    await settle(s.page)
    const pick = (x: Shown) => Object.fromEntries(Object.keys(expected).map((k) => [k, x[k as keyof Shown]]))
    const first = await shown(s)
    expect(pick(first)).not.toEqual(expected)
    w.set(after)
    await s.page.clock.runFor(STATE_WATCH_MS - 1)
    await settle(s.page)
    expect(await shown(s)).toEqual(first)
    await s.page.clock.runFor(1)
    await expect.poll(async () => pick(await shown(s))).toEqual(expected)
  })

  it.each([
    ['the window gets the focus back', () => window.dispatchEvent(new Event('focus'))],
    ['the page becomes visible again', () => document.dispatchEvent(new Event('visibilitychange'))],
  ])('reads at once when %s', async (_what, comeBack) => {
    const w = world({ codexOn: true })
    const s = await suite.open(w.standIn, { clock: true })
    await s.page.locator('footer').waitFor()
    await expect.poll(() => sw(s, 'codex').getAttribute('aria-checked')).toBe('true')
    w.set(statusOf({}))
    // the page's clock stands still: only the window coming back reads
    await s.page.evaluate(comeBack)
    await expect.poll(() => sw(s, 'codex').getAttribute('aria-checked')).toBe('false')
  })

  it('a status that has not changed replaces nothing: the usage poll keeps its time', async () => {
    const w = world({ codexOn: true })
    const s = await suite.open(w.standIn, { clock: true })
    await s.page.locator('footer').waitFor()
    await settle(s.page)
    const usage = async () => (await s.commands()).filter((c) => c.cmd === 'get_usage').length
    await expect.poll(usage).toBe(1)
    // many reads, each answered with the same status, before the poll is due
    let elapsed = 0
    for (let n = 1; n <= 12; n++) {
      const before = await reads(s)
      await s.page.clock.runFor(STATE_WATCH_MS)
      elapsed += STATE_WATCH_MS
      await expect.poll(() => reads(s)).toBe(before + 1)
      await settle(s.page)
    }
    expect(await usage()).toBe(1)
    await s.page.clock.runFor(USAGE_POLL_MAX_MS - elapsed + 500)
    await expect.poll(usage).toBe(2)
  })

  it('an answer that comes after this window switched is dropped: its own switch has the last word', async () => {
    const w = world()
    let late: ((s: AppStatus) => void) | null = null
    const s = await suite.open(w.standIn, { clock: true })
    await s.page.locator('footer').waitFor()
    await settle(s.page)
    // what the read finds, from before this window's switch: another copy had switched Claude Code on
    const stale = statusOf({ claudeOn: true })
    // the next read is held until the test answers it
    w.standIn.on('get_status', () => new Promise<AppStatus>((ok) => (late = ok)))
    await comeBack(s)
    await expect.poll(() => late !== null).toBe(true)
    const held = late!
    w.standIn.on('get_status', () => w.status())
    await sw(s, 'codex').click()
    await expect.poll(() => sw(s, 'codex').isDisabled()).toBe(false)
    expect(await sw(s, 'codex').getAttribute('aria-checked')).toBe('true')
    held(stale)
    // the held read is over once a new one can start (the window coming back while a read
    // runs starts none)
    w.standIn.on('get_status', () => new Promise<AppStatus>(() => {}))
    const count = await reads(s)
    await expect.poll(() => comeBackAndCount(s)).toBe(count + 1)
    await settle(s.page)
    expect(await sw(s, 'codex').getAttribute('aria-checked')).toBe('true')
  })

  it('an answer that a reload of this window overtook is dropped', async () => {
    const w = world({ claudeInstalled: false })
    const held: ((s: AppStatus) => void)[] = []
    const s = await suite.open(w.standIn, { clock: true })
    await s.page.locator('footer').waitFor()
    await settle(s.page)
    w.standIn.on('get_status', () => new Promise<AppStatus>((ok) => held.push(ok)))
    await comeBack(s)
    await expect.poll(() => held.length).toBe(1)
    // the installer ends: this window reloads the status, whose answer is still on its way
    w.set(statusOf({}))
    await s.emit('claude-install-done', { success: true, code: 0 })
    await expect.poll(() => held.length).toBe(2)
    // the watch's read answers first, with what it found before the reload
    held[0](statusOf({ claudeInstalled: false, codexOn: true }))
    // the held read is over once a new one can start
    await expect
      .poll(async () => {
        await comeBack(s)
        return held.length
      })
      .toBe(3)
    await settle(s.page)
    expect(await sw(s, 'codex').getAttribute('aria-checked')).toBe('false')
    held[1](w.status())
    await expect.poll(() => sw(s, 'claude').count()).toBe(1)
    expect(await sw(s, 'codex').getAttribute('aria-checked')).toBe('false')
  })
})
