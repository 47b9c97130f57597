// Everything the screen shows is worded from the state it shows: when another copy of the
// application changes that state, the banners, the notices, the error bar and the header
// follow it; an action decides on the state read at that moment; and every code shown is
// worded in the language of the page.
import { describe, expect, it } from 'vitest'
import type { AppStatus, HealthIssue, StaleCodexAuth } from '../src/records'
import { UI_TEXTS } from '../src/texts'
import { STATE_WATCH_MS } from '../src/timers'
import { type Screen, screenSuite, settle, switchOf as sw } from './harness'
import { LOGIN_VIEW, PORTAL, statusOf, world, type WorldOptions } from './world'

const suite = screenSuite()
type Lang = 'en' | 'zh'
type Key = keyof typeof UI_TEXTS
const LOCALES: Record<Lang, string> = { en: 'en-US', zh: 'zh-CN' }
const LANGS: Lang[] = ['en', 'zh']

const STALE: StaleCodexAuth = { authPath: '/home/ada/.codex/auth.json', keySuffix: 'c0dx' }
const FOREIGN: HealthIssue = {
  kind: 'proxy_foreign',
  detail: '127.0.0.1:18737',
  fixable: false,
  holder: { address: '127.0.0.1:18737', program: 'orvane', pid: 4242 },
}
const DOWN: HealthIssue = { kind: 'proxy_down', detail: '127.0.0.1:18737', fixable: true }
const CONFLICT = { varName: 'OPENAI_BASE_URL', varValue: 'https://elsewhere.example', sourceType: 'user', sourcePath: '/home/ada/.profile:3' }

// What the backend finds beside the status; the tests change it with the status.
interface Findings {
  stale: StaleCodexAuth | null
  health: HealthIssue[]
  codexConflicts: (typeof CONFLICT)[]
  name: string | null
}

function backend(o: WorldOptions, first: Partial<Findings> = {}) {
  const w = world(o)
  const f: Findings = { stale: null, health: [], codexConflicts: [], name: null, ...first }
  w.standIn
    .on('detect_stale_codex_auth', () => f.stale)
    .on('health_check', () => f.health)
    .on('detect_env_conflicts', (a) => (a.app === 'codex' ? f.codexConflicts : []))
    .on('get_display_name', () => f.name)
    .on('validate_and_save_api_key', () => {
      throw 'invalid_api_key'
    })
    .on('refresh_remote_config', () => null)
  return { ...w, f }
}

// What the screen shows of what another copy can change.
async function shown(s: Screen, lang: Lang) {
  const t = (k: Key) => UI_TEXTS[k][lang]
  const { page } = s
  const banner = (title: Key) => page.locator('.env-conflict-banner', { hasText: t(title) })
  const codex = sw(s, 'codex')
  return {
    codex: (await codex.count()) > 0 ? await codex.getAttribute('aria-checked') : null,
    staleBanner: await banner('stale_auth_title').count(),
    envBanner: await banner('env_conflict_title').count(),
    health: await banner('health_title').locator('code').allTextContents(),
    restart: await page.locator('section.warning', { hasText: t('restart_codex') }).count(),
    error: (await page.getByRole('alert').count()) > 0 ? await page.getByRole('alert').locator('span').textContent() : null,
    name: await page.locator('header .account-name').textContent(),
    signIn: await page.locator('section.sign-in').count(),
  }
}
type Shown = Awaited<ReturnType<typeof shown>>

async function open(b: ReturnType<typeof backend>, lang: Lang) {
  const s = await suite.open(b.standIn, { clock: true, locale: LOCALES[lang] })
  await s.page.locator('footer').waitFor()
  await settle(s.page)
  return s
}

interface Change {
  what: string
  before: WorldOptions
  first?: Partial<Findings>
  // what this window did first (its own switch, a refused key)
  here?: (s: Screen, lang: Lang) => Promise<void>
  // what the other copy leaves on disk, and what the backend then finds
  after: AppStatus
  then?: Partial<Findings>
  expected: (lang: Lang) => Partial<Shown>
}

const t = (k: Key, lang: Lang) => UI_TEXTS[k][lang]

const CHANGES: Change[] = [
  {
    what: 'switches Codex on: the leftover-key banner that the backend no longer reports goes',
    before: {},
    first: { stale: STALE },
    after: statusOf({ codexOn: true }),
    then: { stale: null },
    expected: () => ({ codex: 'true', staleBanner: 0 }),
  },
  {
    what: 'switches Codex off after this window switched it on: the restart notice goes, the leftover-key banner comes',
    before: {},
    here: async (s) => {
      await sw(s, 'codex').click()
      await expect.poll(() => sw(s, 'codex').getAttribute('aria-checked')).toBe('true')
      await expect.poll(() => s.page.locator('section.warning').count()).toBe(1)
    },
    after: statusOf({}),
    then: { stale: STALE },
    expected: () => ({ codex: 'false', restart: 0, staleBanner: 1 }),
  },
  {
    what: 'switches Codex on where a shell export overrides it: the environment check runs again',
    before: {},
    after: statusOf({ codexOn: true }),
    then: { codexConflicts: [CONFLICT] },
    expected: () => ({ codex: 'true', envBanner: 1 }),
  },
  {
    what: 'saves a good key after this window was refused one: the error bar goes and the switches show',
    before: { codexKey: null, claudeKey: null },
    here: async (s, lang) => {
      await s.page.locator('.paste-form input').fill('sk-refused-key')
      await s.page.locator('.paste-form button.primary').click()
      await expect.poll(() => s.page.getByRole('alert').locator('span').textContent()).toBe(t('paste_invalid_key', lang))
    },
    after: statusOf({ codexKey: 'G00d', claudeKey: null }),
    expected: () => ({ error: null, signIn: 0, codex: 'false' }),
  },
  {
    what: 'signs out: the switches, the restart notice and the header name go',
    before: {},
    here: async (s) => {
      await sw(s, 'codex').click()
      await expect.poll(() => s.page.locator('section.warning').count()).toBe(1)
    },
    after: statusOf({ codexKey: null, claudeKey: null }),
    expected: (lang) => ({ codex: null, restart: 0, signIn: 1, name: t('key_placeholder', lang) }),
  },
  {
    what: 'renames the user: the header shows the new name',
    before: {},
    after: statusOf({}),
    then: { name: 'Ada Lovelace' },
    expected: () => ({ name: 'Ada Lovelace' }),
  },
]

describe('what another copy changes', () => {
  for (const lang of LANGS)
    it.each(CHANGES)(`[${lang}] $what`, async ({ before, first, here, after, then, expected }) => {
      const b = backend(before, first)
      const s = await open(b, lang)
      if (here) await here(s, lang)
      await settle(s.page)
      const want = expected(lang)
      const pick = (x: Shown) => Object.fromEntries(Object.keys(want).map((k) => [k, x[k as keyof Shown]]))
      expect(pick(await shown(s, lang))).not.toEqual(want)
      b.set(after)
      Object.assign(b.f, then ?? {})
      await s.page.clock.runFor(STATE_WATCH_MS)
      await expect.poll(async () => pick(await shown(s, lang))).toEqual(want)
    })

  it.each(LANGS)('[%s] a proxy that died with another copy shows when the window gets the focus back', async (lang) => {
    const b = backend({ codexOn: true }, { health: [FOREIGN] })
    const s = await open(b, lang)
    const held = UI_TEXTS.health_port_held_by[lang].replace('{address}', '127.0.0.1:18737').replace('{program}', 'orvane').replace('{pid}', '4242')
    await expect.poll(async () => (await shown(s, lang)).health).toEqual([t('health_kind_proxy_foreign', lang)])
    expect(await s.page.locator('.env-conflict-source').allTextContents()).toEqual([held])
    // the other copy is gone: the status on disk is the same, only the port is free now
    b.f.health = [DOWN]
    await s.page.evaluate(() => window.dispatchEvent(new Event('focus')))
    await expect.poll(async () => (await shown(s, lang)).health).toEqual([t('health_kind_proxy_down', lang)])
    expect(await s.page.locator('.env-conflict-source').allTextContents()).not.toContain(held)
  })
})

describe('an action decides on the state read at that moment', () => {
  // shown: what the screen showed; disk: what another copy left since; the command sent
  const CASES: { what: string; shown: WorldOptions; disk: WorldOptions; act: 'tray' | 'click'; sent: string | null; after: string | null }[] = [
    { what: 'the tray, after another copy switched Claude Code on', shown: {}, disk: { claudeOn: true }, act: 'tray', sent: 'deduzi_claude_off', after: 'false' },
    { what: 'the tray, after another copy switched Claude Code off', shown: { claudeOn: true }, disk: {}, act: 'tray', sent: 'deduzi_claude_on', after: 'true' },
    { what: 'the tray, after another copy signed in', shown: { codexKey: null, claudeKey: null }, disk: {}, act: 'tray', sent: 'deduzi_claude_on', after: 'true' },
    { what: 'the tray, after another copy signed out', shown: {}, disk: { codexKey: null, claudeKey: null }, act: 'tray', sent: null, after: null },
    { what: 'a click on "off", after another copy switched it on', shown: {}, disk: { claudeOn: true }, act: 'click', sent: null, after: 'true' },
    { what: 'a click on "on", after another copy switched it off', shown: { claudeOn: true }, disk: {}, act: 'click', sent: null, after: 'false' },
  ]
  it.each(CASES)('$what', async ({ shown: before, disk, act, sent, after }) => {
    const b = backend(before)
    const s = await open(b, 'en')
    b.set(statusOf(disk))
    // the page's clock stands still: no watch read has seen the change
    if (act === 'tray') await s.emit('tray_toggle_claude')
    else await sw(s, 'claude').click()
    const switches = async () => (await s.commands()).map((c) => c.cmd).filter((c) => c.startsWith('deduzi_'))
    const claude = async () => ((await sw(s, 'claude').count()) > 0 ? await sw(s, 'claude').getAttribute('aria-checked') : null)
    await expect.poll(claude).toBe(after)
    await expect.poll(async () => (after === null ? true : !(await sw(s, 'claude').isDisabled()))).toBe(true)
    await settle(s.page)
    expect(await switches()).toEqual(sent ? [sent] : [])
  })
})

describe('a button reports only what its command did', () => {
  it.each([
    ['the fix removed the key', { backupPath: '/data/auth-backups/auth-backup-1.json' }, null, 0, 'stale_auth_fix_success'],
    ['the fix removed nothing and the key is still found', { backupPath: null }, STALE, 1, null],
    ['the fix removed nothing and the key is gone meanwhile', { backupPath: null }, null, 0, null],
  ] as const)('the leftover-key banner: %s', async (_what, answer, foundAfter, banner, note) => {
    const b = backend({}, { stale: STALE })
    b.standIn.on('fix_stale_codex_auth', () => {
      b.f.stale = foundAfter
      return answer
    })
    const s = await open(b, 'en')
    const stale = s.page.locator('.env-conflict-banner', { hasText: t('stale_auth_title', 'en') })
    await stale.locator('.env-conflict-fix').click()
    await expect.poll(() => stale.count()).toBe(banner)
    await expect.poll(() => stale.locator('.env-conflict-fix').count()).toBe(banner)
    await settle(s.page)
    expect(await s.page.locator('.env-conflict-success').count()).toBe(note ? 1 : 0)
    expect(await s.page.getByRole('alert').count()).toBe(banner)
    if (banner) expect(await s.page.getByRole('alert').locator('span').textContent()).toBe(t('stale_auth_fix_nothing', 'en'))
  })
})

describe('every code shown is worded in the language of the page', () => {
  // a resume at start that failed for want of a key, on a screen with and without a switch
  it.each(LANGS)('[%s] the drift banner words the reason and asks for a switch only where one shows', async (lang) => {
    for (const signedIn of [true, false]) {
      const o: WorldOptions = signedIn ? { codexKey: 'c0dx' } : { codexKey: null, claudeKey: null }
      const b = backend(o)
      b.set({ ...statusOf(o), drift_recovered_tools: ['codex'], drift_reasons: { codex: signedIn ? 'codex_not_installed' : 'no_codex_key' } })
      if (signedIn) b.set({ ...b.status(), codex: { ...b.status().codex, installed: true } })
      const s = await open(b, lang)
      const line = s.page.locator('.env-conflict-banner', { hasText: t('drift_recovered_title', lang) }).locator('.env-conflict-summary')
      await line.waitFor()
      const text = (await line.textContent())!
      const reason = t(signedIn ? 'tool_not_installed' : 'no_key_codex', lang)
      expect(text).toContain(reason)
      expect(text).not.toMatch(/no_codex_key|codex_not_installed/)
      expect(text.includes(t('drift_resume_again', lang))).toBe(signedIn)
      // the instruction names a control that is there
      expect(await sw(s, 'codex').count()).toBe(signedIn ? 1 : 0)
      await s.context.close()
    }
  })

  it.each(LANGS)('[%s] the sign-in page opened again is in the language shown now', async (lang) => {
    const other: Lang = lang === 'en' ? 'zh' : 'en'
    const b = backend({ codexKey: null, claudeKey: null })
    b.standIn
      .on('login_start', (a) => ({ ...LOGIN_VIEW, connect_url: `${PORTAL}/${a.locale}/connect?login=l-1&code=QX7-42K` }))
      .on('login_poll', () => ({ status: 'pending' }))
      .on('plugin:opener|open_url', () => null)
    const s = await suite.open(b.standIn, { locale: LOCALES[lang] })
    await s.page.locator('footer').waitFor()
    await s.page.getByRole('button', { name: t('sign_in_cta', lang) }).click()
    await s.page.locator('.sign-in-code').waitFor()
    await s.page.getByRole('button', { name: t('language_toggle', lang) }).click()
    await s.page.getByRole('button', { name: t('sign_in_reopen', other) }).click()
    const opened = async () => (await s.commands()).filter((c) => c.cmd === 'plugin:opener|open_url').map((c) => c.args.url)
    await expect
      .poll(opened)
      .toEqual([`${PORTAL}/${lang}/connect?login=l-1&code=QX7-42K`, `${PORTAL}/${other}/connect?login=l-1&code=QX7-42K`])
  })

  it.each(LANGS)('[%s] an unreadable state.json: the loading view words it, leads to the diagnostic panel, and retries', async (lang) => {
    const detail = 'invalid JSON in /home/ada/.local/share/VelmoraDeduzi/state.json: syntax error'
    const b = backend({})
    b.standIn.fail('get_status', detail).on('diagnostic_dump', () => '=== Orvane diagnostic ===\nstate.json: unreadable\n')
    const s = await suite.open(b.standIn, { locale: LOCALES[lang] })
    const bar = s.page.getByRole('alert')
    await expect.poll(() => bar.locator('span').textContent()).toBe(`${t('status_load_failed', lang)}: ${detail}`)
    await s.page.getByRole('button', { name: t('copy_diagnostic', lang) }).click()
    await expect.poll(() => s.page.locator('.diagnostic-panel textarea').inputValue()).toContain('state.json: unreadable')
    b.standIn.on('get_status', () => b.status())
    await bar.getByRole('button', { name: t('retry', lang) }).click()
    await s.page.locator('.switches').waitFor()
  })
})
