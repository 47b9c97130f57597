// The main screen in chromium: the start-up calls, the switches, the tray, the install
// panel, the error bar, the usage poll, both languages and both themes.
import { describe, expect, it } from 'vitest'
import { UI_TEXTS } from '../src/texts'
import { type Call, keepScreenshot, openScreen, type Screen, screenSuite, switchOf as sw, waitForCall, withoutWatchReads, wrappedButtons } from './harness'
import { BASE_URL, CONFIG, INSTALL_COMMAND, statusOf, world, type WorldOptions } from './world'

const suite = screenSuite()

async function start(o: WorldOptions = {}, opts: Parameters<typeof openScreen>[3] = {}) {
  const w = world(o)
  const s = await suite.open(w.standIn, opts)
  return { ...w, s, page: s.page }
}

const loaded = (s: Screen) => s.page.locator('footer').waitFor()
const names = (calls: Call[]) => calls.map((c) => c.cmd)
const en = (k: keyof typeof UI_TEXTS) => UI_TEXTS[k].en
const LOCALES = { en: 'en-US', zh: 'zh-CN' } as const
const CORRUPT_STATE =
  "invalid JSON in /home/ada/.local/share/VelmoraDeduzi/state.json: syntax error while parsing object - unexpected end of input; expected '}'"

describe('start-up', () => {
  it('sends its calls in order: the page-load steps, the subscriptions, then status, then probe and usage', async () => {
    const { s } = await start()
    await loaded(s)
    await waitForCall(s, 'get_usage')
    const calls = withoutWatchReads(await s.calls())
    expect(names(calls)).toEqual([
      'set_window_appearance',
      'app_version',
      'get_display_name',
      'get_avatar',
      'refresh_remote_config',
      'detect_env_conflicts',
      'detect_env_conflicts',
      'detect_stale_codex_auth',
      'health_check',
      'plugin:updater|check',
      'plugin:event|listen',
      'plugin:event|listen',
      'plugin:event|listen',
      'plugin:event|listen',
      'get_status',
      'get_effective_config',
      'test_connection',
      'get_usage',
    ])
    expect(calls[0].args).toEqual({ theme: 'system' })
    expect(calls.slice(5, 7).map((c) => c.args)).toEqual([{ app: 'claude' }, { app: 'codex' }])
    expect(calls.slice(10, 14).map((c) => c.args.event)).toEqual([
      'tray_toggle_codex',
      'tray_toggle_claude',
      'claude-install-log',
      'claude-install-done',
    ])
    expect(calls[16].args).toEqual({ baseUrl: BASE_URL })
    expect(calls[17].args).toEqual({ baseUrl: BASE_URL, forceRefresh: false })
    await expect.poll(() => s.page.locator('footer .version').textContent()).toBe('v2.0.2')
  })

  it('without a key asks for usage but runs no connection test; a failed config refresh still loads', async () => {
    const w = world({ codexKey: null, claudeKey: null })
    w.standIn.fail('refresh_remote_config', 'network_unreachable')
    const s = await suite.open(w.standIn)
    await loaded(s)
    await waitForCall(s, 'get_usage')
    expect(names(await s.commands())).not.toContain('test_connection')
    expect(await s.page.locator('.switches').count()).toBe(0)
  })

  it('a failed first status shows the error with a retry instead of loading for ever', async () => {
    const w = world()
    w.standIn.fail('get_status', 'io error on /data/state.json: Permission denied (os error 13)')
    const s = await suite.open(w.standIn)
    const bar = s.page.getByRole('alert')
    await expect.poll(() => bar.textContent()).toContain('io error on /data/state.json: Permission denied (os error 13)')
    expect(await s.page.locator('.container > p').textContent()).toBe(en('loading_failed'))
    expect(names(await s.commands())).not.toContain('test_connection')
    w.standIn.on('get_status', () => w.status())
    await s.clearCalls()
    await bar.getByRole('button', { name: en('retry') }).click()
    await loaded(s)
    expect(await s.page.getByRole('alert').count()).toBe(0)
    await waitForCall(s, 'get_usage')
    expect(names(await s.commands())).toEqual(['refresh_remote_config', 'get_status', 'get_effective_config', 'test_connection', 'get_usage'])
  })

  it.each(['en', 'zh'] as const)('the loading view keeps Retry on one line and in the window in %s (a corrupt state.json)', async (lang) => {
    const w = world()
    w.standIn.fail('get_status', CORRUPT_STATE)
    const s = await suite.open(w.standIn, { locale: LOCALES[lang] })
    const retry = s.page.getByRole('alert').getByRole('button', { name: UI_TEXTS.retry[lang] })
    await retry.waitFor()
    expect(await wrappedButtons(s.page)).toEqual([])
    // its whole caption shows, inside the window
    expect(await retry.evaluate((b) => b.scrollWidth <= b.clientWidth)).toBe(true)
    const box = (await retry.boundingBox())!
    expect(box.x + box.width).toBeLessThanOrEqual(s.page.viewportSize()!.width)
    await keepScreenshot(s, `loading-error-${lang}-light`)
  })

  it('shows the configuration notice, and the version as "v?" when app_version fails', async () => {
    const w = world()
    w.standIn.on('get_effective_config', () => ({ ...CONFIG, notice: 'Gateway maintenance tonight' })).fail('app_version', 'boom')
    const s = await suite.open(w.standIn)
    await loaded(s)
    expect(await s.page.locator('section.warning').textContent()).toBe('Gateway maintenance tonight')
    await expect.poll(() => s.page.locator('footer .version').textContent()).toBe('v?')
  })
})

describe('the switches', () => {
  it('turn each tool on and off with the calls, the restart notice and the true position', async () => {
    const { s, page } = await start()
    await loaded(s)
    await waitForCall(s, 'get_usage')
    const row = page.locator('[data-tool="codex"]')
    expect(await row.locator('.toggle-key').textContent()).toBe('····c0dx')
    expect(await sw(s, 'codex').getAttribute('aria-checked')).toBe('false')
    // the switch is named by its row's tool
    expect(await page.getByRole('switch', { name: 'Codex' }).count()).toBe(1)

    await s.clearCalls()
    await sw(s, 'codex').click()
    await waitForCall(s, 'health_check')
    expect(await s.commands()).toEqual([
      { cmd: 'deduzi_codex_on', args: { baseUrl: BASE_URL } },
      { cmd: 'get_status', args: {} },
      { cmd: 'get_effective_config', args: {} },
      { cmd: 'test_connection', args: { baseUrl: BASE_URL } },
      { cmd: 'detect_stale_codex_auth', args: {} },
      { cmd: 'health_check', args: {} },
    ])
    await expect.poll(() => sw(s, 'codex').getAttribute('aria-checked')).toBe('true')
    expect(await row.getAttribute('class')).toBe('toggle-row on')
    expect(await page.locator('section.warning').textContent()).toBe(en('restart_codex'))

    // Claude Code on replaces the notice; no stale-key or health check for it
    await s.clearCalls()
    await sw(s, 'claude').click()
    await expect.poll(() => page.locator('section.warning').textContent()).toBe(en('restart_claude_code'))
    await waitForCall(s, 'test_connection')
    expect(names(await s.commands())).toEqual(['deduzi_claude_on', 'get_status', 'get_effective_config', 'test_connection'])

    // off removes the notice; the off command takes no arguments
    await s.clearCalls()
    await sw(s, 'codex').click()
    await waitForCall(s, 'detect_stale_codex_auth')
    expect((await s.commands())[0]).toEqual({ cmd: 'deduzi_codex_off', args: {} })
    await expect.poll(() => page.locator('section.warning').count()).toBe(0)
    expect(await sw(s, 'codex').getAttribute('aria-checked')).toBe('false')
    await keepScreenshot(s, 'switches-en-light')
  })

  it('show the answer of the switch command at once, before the reload answers', async () => {
    const w = world()
    // the clock stands still: no state-watch read comes between
    const s = await suite.open(w.standIn, { clock: true })
    await loaded(s)
    w.standIn.hold('get_status')
    await sw(s, 'codex').click()
    // the switch decides on the status read at the click
    ;(await w.standIn.nextHeld('get_status')).resolve(w.status())
    await expect.poll(() => sw(s, 'codex').getAttribute('aria-checked')).toBe('true')
    // busy until the reload and the probe are done
    expect(await sw(s, 'claude').isDisabled()).toBe(true)
    ;(await w.standIn.nextHeld('get_status')).resolve(w.status())
    await expect.poll(() => sw(s, 'claude').isDisabled()).toBe(false)
  })

  it('after a failed switch show the translated error and reload the status', async () => {
    const w = world({ codexKey: null })
    const s = await suite.open(w.standIn)
    await loaded(s)
    // a Codex row without its key offers Add key, so go through the tray
    expect(await s.page.locator('[data-tool="codex"] .install-cta').textContent()).toBe(en('add_key_cta'))
    expect(await s.page.locator('[data-tool="codex"] .install-cta').getAttribute('title')).toBe(en('no_key_codex'))
    // the backend saved part of the change before it failed
    w.standIn.on('deduzi_codex_on', () => {
      w.set({ ...w.status(), drift_recovered_tools: [] })
      throw 'no_codex_key'
    })
    await s.clearCalls()
    await s.emit('tray_toggle_codex')
    await expect.poll(() => s.page.getByRole('alert').textContent()).toContain(en('no_key_codex'))
    await waitForCall(s, 'get_status')
    expect(names(await s.commands())).toEqual(['deduzi_codex_on', 'get_status', 'get_effective_config'])
    expect(await s.page.locator('section.warning').count()).toBe(0)
    // an error of no known code shows the generic text with the string
    w.standIn.fail('deduzi_claude_on', 'local proxy error: address in use')
    await sw(s, 'claude').click()
    await expect.poll(() => s.page.getByRole('alert').textContent()).toContain('Something went wrong: local proxy error: address in use')
    // its × removes the bar
    await s.page.getByRole('button', { name: 'dismiss' }).click()
    expect(await s.page.getByRole('alert').count()).toBe(0)
  })

  it('a tool that is not installed: Codex shows a disabled switch, Claude Code the Install button', async () => {
    const { s, page } = await start({ codexInstalled: false, claudeInstalled: false, claudeOn: true })
    await loaded(s)
    const codex = sw(s, 'codex')
    expect(await codex.isDisabled()).toBe(true)
    expect(await codex.getAttribute('class')).toContain('unavailable')
    expect(await codex.getAttribute('title')).toBe(en('tool_not_installed'))
    expect(await page.locator('[data-tool="codex"] .install-cta').count()).toBe(0)
    expect(await sw(s, 'claude').count()).toBe(0)
    expect(await page.locator('[data-tool="claude"] .install-cta').textContent()).toBe(en('install_claude_cta'))
  })
})

describe('the tray', () => {
  it('toggles like a click, once per switch command however often it is pressed', async () => {
    const w = world()
    const s = await suite.open(w.standIn)
    await loaded(s)
    await waitForCall(s, 'get_usage')
    w.standIn.hold('deduzi_codex_on')
    await s.clearCalls()
    expect(await s.emit('tray_toggle_codex')).toBe(1)
    const first = await w.standIn.nextHeld('deduzi_codex_on')
    // pressed again, and the other tool too, while the first command runs: ignored
    await s.emit('tray_toggle_codex')
    await s.emit('tray_toggle_claude')
    await expect.poll(() => sw(s, 'codex').getAttribute('class')).toContain('switching')
    expect(await sw(s, 'codex').getAttribute('title')).toBe(en('switching'))
    expect(names(await s.commands())).toEqual(['deduzi_codex_on'])
    w.set(statusOf({ codexOn: true }))
    first.resolve(w.status())
    await waitForCall(s, 'detect_stale_codex_auth')
    await expect.poll(() => sw(s, 'codex').getAttribute('aria-checked')).toBe('true')
    expect(names(await s.commands()).filter((c) => c.startsWith('deduzi_'))).toEqual(['deduzi_codex_on'])
    // once it is done the tray works again
    await s.emit('tray_toggle_codex')
    await waitForCall(s, 'deduzi_codex_off')
  })

  it('does nothing without a key, or for a tool that is not installed', async () => {
    const { s } = await start({ codexKey: null, claudeKey: null })
    await loaded(s)
    await s.emit('tray_toggle_codex')
    await s.emit('tray_toggle_claude')
    const t = await start({ claudeInstalled: false })
    await loaded(t.s)
    await t.s.emit('tray_toggle_claude')
    await new Promise((r) => setTimeout(r, 300))
    for (const x of [s, t.s]) expect(names(await x.commands()).filter((c) => c.startsWith('deduzi_'))).toEqual([])
  })
})

describe('the install panel', () => {
  async function openPanel() {
    const r = await start({ claudeInstalled: false })
    await loaded(r.s)
    await r.page.locator('[data-tool="claude"] .install-cta').click()
    await r.page.locator('.install-panel').waitFor()
    return r
  }
  const panel = (s: Screen) => s.page.locator('.install-panel')
  // What the end of an install asks for. The status it changed also brings the checks again,
  // whenever the status watch reads it: on a busy machine, after the calls were cleared.
  const RECHECKS = ['detect_env_conflicts', 'detect_stale_codex_auth', 'health_check']
  const withoutRechecks = (cmds: string[]) => cmds.filter((c) => !RECHECKS.includes(c))

  it('runs from confirmation through streamed lines to success', async () => {
    const { s, page, set } = await openPanel()
    expect(await panel(s).locator('.install-panel-head').textContent()).toBe(en('install_claude_heading'))
    expect(await panel(s).locator('.install-cmd').textContent()).toBe(INSTALL_COMMAND)
    expect(await panel(s).locator('.install-blurb').textContent()).toBe(en('install_claude_blurb'))
    await s.clearCalls()
    await panel(s).getByRole('button', { name: en('install_claude_confirm') }).click()
    await waitForCall(s, 'install_claude_code')
    expect(await panel(s).locator('.install-blurb').textContent()).toBe(en('install_claude_running'))
    expect(await page.locator('[data-tool="claude"] .install-cta').textContent()).toBe(en('install_claude_busy'))
    expect(await page.locator('[data-tool="claude"] .install-cta').isDisabled()).toBe(true)
    await s.emit('claude-install-log', `$ ${INSTALL_COMMAND}`)
    for (let i = 1; i <= 250; i++) await s.emit('claude-install-log', `line ${i}`)
    const log = panel(s).locator('.install-log')
    // The log holds 200 lines long before the last one lands: wait for the last line itself.
    await expect.poll(async () => (await log.textContent())?.split('\n').at(-1)).toBe('line 250')
    const lines = (await log.textContent())!.split('\n')
    expect([lines.length, lines[0], lines[199]]).toEqual([200, 'line 51', 'line 250'])
    // the newest line is in view
    expect(await log.evaluate((e) => e.scrollTop + e.clientHeight >= e.scrollHeight - 1)).toBe(true)
    await keepScreenshot(s, 'install-running-en-light')
    set(statusOf({ claudeInstalled: true }))
    await s.clearCalls()
    await s.emit('claude-install-done', { success: true, code: 0 })
    await expect.poll(() => panel(s).count()).toBe(0)
    await expect.poll(() => sw(s, 'claude').count()).toBe(1)
    expect(withoutRechecks(names(await s.commands()))).toEqual(['get_status', 'get_effective_config'])
  })

  it.each([
    { code: 42, text: en('install_claude_region_blocked') },
    { code: 1, text: en('install_claude_failed') },
    { code: null, text: en('install_claude_failed') },
  ])('ends in failure with exit code $code, keeps the log and retries without a new plan', async ({ code, text }) => {
    const { s } = await openPanel()
    await panel(s).getByRole('button', { name: en('install_claude_confirm') }).click()
    await waitForCall(s, 'install_claude_code')
    await s.emit('claude-install-log', '$ install')
    await s.emit('claude-install-log', 'blocked')
    await s.emit('claude-install-done', { success: false, code })
    await expect.poll(() => panel(s).locator('.install-error').textContent()).toBe(text)
    // the log takes its lines once a frame, which may come after the failure step is drawn
    await expect.poll(() => panel(s).locator('.install-log').textContent()).toBe('$ install\nblocked')
    await s.clearCalls()
    await panel(s).getByRole('button', { name: en('retry') }).click()
    await waitForCall(s, 'install_claude_code')
    expect(names(await s.commands())).toEqual(['install_claude_code'])
    expect(await panel(s).locator('.install-log').count()).toBe(0)
    expect(await panel(s).locator('.install-blurb').textContent()).toBe(en('install_claude_running'))
  })

  it('a start that fails shows the error bar and the failure step', async () => {
    const { s, standIn } = await openPanel()
    standIn.fail('install_claude_code', 'Could not start the installer: bash not found')
    await panel(s).getByRole('button', { name: en('install_claude_confirm') }).click()
    await expect.poll(() => s.page.getByRole('alert').textContent()).toContain('Could not start the installer: bash not found')
    expect(await panel(s).locator('.install-error').textContent()).toBe(en('install_claude_failed'))
  })

  it('is cancelled from confirmation, and closed while the installer still runs', async () => {
    const { s, page, set } = await openPanel()
    await s.clearCalls()
    await panel(s).getByRole('button', { name: en('cancel') }).click()
    expect(await panel(s).count()).toBe(0)
    expect(await s.commands()).toEqual([])
    // run, then close the panel while the installer is still at work
    await page.locator('[data-tool="claude"] .install-cta').click()
    await panel(s).getByRole('button', { name: en('install_claude_confirm') }).click()
    await waitForCall(s, 'install_claude_code')
    await panel(s).getByRole('button', { name: en('close') }).click()
    expect(await panel(s).count()).toBe(0)
    // a second installer cannot be started while the first one runs
    expect(await page.locator('[data-tool="claude"] .install-cta').isDisabled()).toBe(true)
    await s.emit('claude-install-log', 'still going')
    set(statusOf({ claudeInstalled: true }))
    await s.clearCalls()
    await s.emit('claude-install-done', { success: true, code: 0 })
    await expect.poll(() => sw(s, 'claude').count()).toBe(1)
    expect(withoutRechecks(names(await s.commands()))).toEqual(['get_status', 'get_effective_config'])
  })

  it('shows the error bar and stays closed when the plan fails or is not supported', async () => {
    const { s, page, standIn } = await start({ claudeInstalled: false })
    await loaded(s)
    standIn.on('claude_install_plan', () => ({ supported: false, command: '' }))
    await page.locator('[data-tool="claude"] .install-cta').click()
    await expect.poll(() => page.getByRole('alert').textContent()).toContain(en('install_claude_unsupported'))
    standIn.fail('claude_install_plan', 'plan failed')
    await page.locator('[data-tool="claude"] .install-cta').click()
    await expect.poll(() => page.getByRole('alert').textContent()).toContain('plan failed')
    expect(await page.locator('.install-panel').count()).toBe(0)
  })
})

describe('the usage poll', () => {
  it('runs only while a switch is on, 12 to 13 minutes apart, and stops when both are off', async () => {
    const { s, page } = await start({}, { clock: true })
    await loaded(s)
    await waitForCall(s, 'get_usage')
    const usageCalls = async () => (await s.commands()).filter((c) => c.cmd === 'get_usage').length
    await page.clock.runFor(800_000)
    expect(await usageCalls()).toBe(1)

    await sw(s, 'codex').click()
    await waitForCall(s, 'detect_stale_codex_auth')
    await page.clock.runFor(719_000)
    expect(await usageCalls()).toBe(1)
    await page.clock.runFor(61_500)
    await expect.poll(usageCalls).toBe(2)
    const poll = (await s.commands()).filter((c) => c.cmd === 'get_usage')[1]
    expect(poll.args).toEqual({ baseUrl: BASE_URL, forceRefresh: false })
    // the next one is armed after that fetch
    await page.clock.runFor(781_000)
    await expect.poll(usageCalls).toBe(3)

    await sw(s, 'codex').click()
    await expect.poll(() => sw(s, 'codex').getAttribute('aria-checked')).toBe('false')
    await page.clock.runFor(2_000_000)
    expect(await usageCalls()).toBe(3)
  })
})

describe('the look', () => {
  it('keeps the off track and the filled avatar under the pointer; the generic wash covers plain buttons', async () => {
    const { s, page } = await start({ codexOn: true })
    await loaded(s)
    const bg = (sel: string) => page.locator(sel).first().evaluate((e) => getComputedStyle(e).backgroundColor)
    const offTrack = await bg('[data-tool="claude"] [role="switch"]')
    expect(offTrack).toBe('rgb(223, 210, 186)')
    await page.locator('[data-tool="claude"] [role="switch"]').hover()
    expect(await bg('[data-tool="claude"] [role="switch"]')).toBe(offTrack)
    await page.locator('[data-tool="codex"] [role="switch"]').hover()
    await expect.poll(() => bg('[data-tool="codex"] [role="switch"]')).toBe('rgb(58, 84, 64)')
    await page.locator('.avatar').hover()
    await expect.poll(() => bg('.avatar')).toBe('rgb(74, 58, 42)')
    await page.locator('.diagnostic-toggle').hover()
    await expect.poll(() => bg('.diagnostic-toggle')).toBe('rgba(74, 58, 42, 0.06)')
    // the change button shows only under the pointer
    expect(await page.locator('[data-tool="claude"] .toggle-change').evaluate((e) => getComputedStyle(e).opacity)).toBe('0')
  })
})

describe('languages and themes', () => {
  it.each([
    { lang: 'en', locale: 'en-US', scheme: 'light', paper: 'rgb(250, 246, 240)' },
    { lang: 'en', locale: 'en-US', scheme: 'dark', paper: 'rgb(30, 26, 23)' },
    { lang: 'zh', locale: 'zh-CN', scheme: 'light', paper: 'rgb(250, 246, 240)' },
    { lang: 'zh', locale: 'zh-CN', scheme: 'dark', paper: 'rgb(30, 26, 23)' },
  ] as const)('$lang in $scheme', async ({ lang, locale, scheme, paper }) => {
    const { s, page } = await start({ claudeInstalled: false, codexOn: true }, { locale, colorScheme: scheme })
    await loaded(s)
    await page.locator('[data-tool="claude"] .install-cta').click()
    await page.locator('.install-cmd').waitFor()
    expect(await page.locator('.install-panel-head').textContent()).toBe(UI_TEXTS.install_claude_heading[lang])
    expect(await page.locator('.install-blurb').textContent()).toBe(UI_TEXTS.install_claude_blurb[lang])
    expect(await page.locator('[data-tool="codex"] .toggle-label').textContent()).toContain(UI_TEXTS.change_key[lang])
    expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe(paper)
    // the document says which language it shows (for the fonts and glyph forms)
    expect(await page.evaluate(() => document.documentElement.lang)).toBe(lang === 'zh' ? 'zh-CN' : 'en')
    await keepScreenshot(s, `screen-${lang}-${scheme}`)
  })

  it('a stored language wins over the browser, and the stored theme does not change the palette', async () => {
    const { s, page } = await start({}, { locale: 'en-US', colorScheme: 'light', storage: { 'orvane-lang': 'zh', 'orvane-theme': 'dark' } })
    await loaded(s)
    expect(await page.locator('[data-tool="codex"] .toggle-change').textContent()).toBe(UI_TEXTS.change_key.zh)
    expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe('rgb(250, 246, 240)')
    expect((await s.calls())[0]).toEqual({ cmd: 'set_window_appearance', args: { theme: 'dark' } })
  })
})
