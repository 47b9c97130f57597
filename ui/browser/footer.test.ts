// The footer in chromium: help, theme, language, the update pill and its confirm step,
// and the window auto-size that stays idle in this build's window.
import { describe, expect, it } from 'vitest'
import { UI_TEXTS } from '../src/texts'
import { keepScreenshot, openScreen, type Screen, screenSuite, waitForCall } from './harness'
import { PORTAL, world } from './world'

const suite = screenSuite()

const en = (k: keyof typeof UI_TEXTS) => UI_TEXTS[k].en

async function start(opts: Parameters<typeof openScreen>[3] = {}, setup?: (w: ReturnType<typeof world>) => void) {
  const w = world()
  w.standIn.on('plugin:opener|open_url', () => null)
  setup?.(w)
  const s = await suite.open(w.standIn, opts)
  await s.page.locator('footer').waitFor()
  return { ...w, s, page: s.page }
}

const appearanceCalls = async (s: Screen) => (await s.commands()).filter((c) => c.cmd === 'set_window_appearance').map((c) => c.args.theme)

describe('theme', () => {
  it('cycles system, light, dark, system, storing and handing each to the window; the stored one survives a reload', async () => {
    const { s, page } = await start()
    const button = page.locator('.theme-toggle')
    expect([await button.getAttribute('aria-label'), await button.getAttribute('title')]).toEqual([
      'Theme: system',
      'Theme: follow system (click for light)',
    ])
    const seen: (string | null)[][] = []
    for (let i = 0; i < 3; i++) {
      await button.click()
      seen.push([await button.getAttribute('title'), await page.evaluate(() => localStorage.getItem('orvane-theme'))])
    }
    expect(seen).toEqual([
      ['Theme: light (click for dark)', 'light'],
      ['Theme: dark (click for system)', 'dark'],
      ['Theme: follow system (click for light)', 'system'],
    ])
    await expect.poll(() => appearanceCalls(s)).toEqual(['system', 'light', 'dark', 'system'])
    await button.click()
    await page.reload()
    await page.locator('footer').waitFor()
    expect(await page.locator('.theme-toggle').getAttribute('aria-label')).toBe('Theme: light')
    // the page's calls start afresh with the reload
    await expect.poll(() => appearanceCalls(s)).toEqual(['light'])
  })

  it('a failed set_window_appearance changes nothing the user sees', async () => {
    const { page } = await start({}, (w) => w.standIn.fail('set_window_appearance', 'no window'))
    await page.locator('.theme-toggle').click()
    expect(await page.locator('.theme-toggle').getAttribute('aria-label')).toBe('Theme: light')
    expect(await page.getByRole('alert').count()).toBe(0)
  })
})

describe('language and help', () => {
  it('switches every text to Chinese and back, keeps the choice, and opens the help page of the language', async () => {
    const { s, page } = await start()
    const lang = page.locator('.lang-toggle')
    expect([await lang.textContent(), await lang.getAttribute('title'), await lang.getAttribute('aria-label')]).toEqual([
      '中',
      '切换到中文',
      'Toggle language',
    ])
    const documentLang = () => page.evaluate(() => document.documentElement.lang)
    expect(await documentLang()).toBe('en')
    await page.getByRole('button', { name: en('help_link') }).click()
    await lang.click()
    expect([await lang.textContent(), await lang.getAttribute('title')]).toEqual(['EN', 'Switch to English'])
    expect(await documentLang()).toBe('zh-CN')
    expect(await page.locator('.help-toggle').getAttribute('title')).toBe(UI_TEXTS.help_link.zh)
    expect(await page.locator('[data-tool="codex"] .toggle-change').textContent()).toBe(UI_TEXTS.change_key.zh)
    await page.getByRole('button', { name: UI_TEXTS.help_link.zh }).click()
    await waitForCall(s, 'plugin:opener|open_url', 2)
    const urls = (await s.commands()).filter((c) => c.cmd === 'plugin:opener|open_url').map((c) => c.args.url)
    expect(urls).toEqual([`${PORTAL}/en/help`, `${PORTAL}/zh/help`])
    await page.reload()
    await page.locator('footer').waitFor()
    expect(await page.locator('.lang-toggle').textContent()).toBe('EN')
    expect(await documentLang()).toBe('zh-CN')
    await page.locator('.lang-toggle').click()
    expect(await documentLang()).toBe('en')
  })

  it('an opener failure on help is handled', async () => {
    const { s, page } = await start({}, (w) => w.standIn.fail('plugin:opener|open_url', 'no browser'))
    await page.getByRole('button', { name: en('help_link') }).click()
    await waitForCall(s, 'plugin:opener|open_url')
    expect(await page.getByRole('alert').count()).toBe(0)
  })
})

describe('self-update', () => {
  it('offers a found version, asks to confirm, returns to the pill after 8 s, and ignores a double click', async () => {
    const { s, page, standIn } = await start({ clock: true }, (w) => w.standIn.on('plugin:updater|check', () => ({ version: '2.0.3', current_version: '2.0.2' })))
    const pill = page.locator('.update-pill')
    await pill.waitFor()
    expect([await pill.textContent(), await pill.getAttribute('title'), await pill.getAttribute('aria-label')]).toEqual([
      '↑ v2.0.3',
      `${en('update_available')} · v2.0.3`,
      `${en('update_available')} v2.0.3`,
    ])
    await keepScreenshot(s, 'footer-update-en-light')
    // a double click arms and does not install
    await pill.dblclick()
    const confirm = page.locator('.update-confirm')
    expect(await confirm.textContent()).toBe(en('install_and_restart'))
    expect(await confirm.getAttribute('aria-label')).toBe(`${en('install_and_restart')} v2.0.3`)
    expect((await s.commands()).map((c) => c.cmd)).not.toContain('plugin:updater|download_and_install')
    await page.clock.runFor(8_100)
    await pill.waitFor()
    // a later check that finds nothing keeps the offer
    standIn.on('plugin:updater|check', () => null)
    await page.clock.runFor(86_400_000)
    await waitForCall(s, 'plugin:updater|check', 2)
    expect(await pill.textContent()).toBe('↑ v2.0.3')
  })

  it('installs and restarts after the confirm; a failed install brings the pill back', async () => {
    const { s, page, standIn } = await start({ clock: true }, (w) =>
      w.standIn.on('plugin:updater|check', () => ({ version: '2.0.3' })).hold('plugin:updater|download_and_install').on('plugin:process|restart', () => null),
    )
    await page.locator('.update-pill').click()
    await page.clock.runFor(600)
    await page.locator('.update-confirm').click()
    const held = await standIn.nextHeld('plugin:updater|download_and_install')
    expect(held.args).toEqual({ version: '2.0.3' })
    const confirm = page.locator('.update-confirm')
    expect([await confirm.textContent(), await confirm.isDisabled()]).toEqual([en('updating'), true])
    // the 8-second return no longer applies while it installs
    await page.clock.runFor(9_000)
    expect(await confirm.count()).toBe(1)
    held.resolve(null)
    await waitForCall(s, 'plugin:process|restart')

    // a second page whose install fails
    const failing = await start({ clock: true }, (w) =>
      w.standIn.on('plugin:updater|check', () => ({ version: '2.0.3' })).fail('plugin:updater|download_and_install', 'signature does not verify'),
    )
    await failing.page.locator('.update-pill').click()
    await failing.page.clock.runFor(600)
    await failing.page.locator('.update-confirm').click()
    await failing.page.locator('.update-pill').waitFor()
    expect((await failing.s.commands()).map((c) => c.cmd)).not.toContain('plugin:process|restart')
    expect(await failing.page.getByRole('alert').count()).toBe(0)
  })
})

describe('window auto-size', () => {
  it('stays idle in the main-windows window', async () => {
    const { s, page } = await start()
    await page.locator('.switches').waitFor()
    const cmds = (await s.commands()).map((c) => c.cmd)
    expect(cmds.filter((c) => c.startsWith('plugin:window|'))).toEqual([])
    expect(await page.evaluate(() => document.querySelector('main')!.style.getPropertyValue('--plan-list-max'))).toBe('')
  })

  it('on the macOS window asks for the monitor once and sizes the window to its content', async () => {
    const { s } = await start({ windowLabel: 'main-macos' }, (w) =>
      w.standIn.on('plugin:window|current_monitor', () => ({ scaleFactor: 2, size: { width: 2880, height: 1800 } })).fail('plugin:window|set_size', 'Command plugin:window|set_size not allowed by ACL'),
    )
    await waitForCall(s, 'plugin:window|set_size')
    const cmds = await s.commands()
    expect(cmds.filter((c) => c.cmd === 'plugin:window|current_monitor').length).toBe(1)
    const sizes = cmds.filter((c) => c.cmd === 'plugin:window|set_size').map((c) => c.args)
    for (const size of sizes) {
      expect(size.width).toBe(360)
      expect(size.height).toBeGreaterThanOrEqual(220)
      expect(size.height).toBeLessThanOrEqual(1100)
    }
    // a height asked for once is not asked for again
    expect(new Set(sizes.map((x) => x.height)).size).toBe(sizes.length)
  })
})
