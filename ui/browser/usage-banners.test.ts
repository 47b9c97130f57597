// The usage panel, the problem banners and the diagnostic panel in chromium.
import { describe, expect, it } from 'vitest'
import type { PlanView, UsageView } from '../src/records'
import { UI_TEXTS } from '../src/texts'
import { CLOCK_START, keepScreenshot, openScreen, screenSuite, waitForCall } from './harness'
import { DAY, PORTAL, statusOf, USAGE, world, type WorldOptions } from './world'

const suite = screenSuite()

const en = (k: keyof typeof UI_TEXTS) => UI_TEXTS[k].en

// Noon UTC, so the dates read the same in any time zone of the test machine.
const NOW = CLOCK_START + 3_600_000
const at = (secondsFromNow: number) => NOW / 1000 + secondsFromNow

const plan = (id: number, o: Partial<PlanView>): PlanView => ({
  plan_id: id,
  plan_name: `Plan ${id}`,
  period_used_usd: 0,
  period_total_usd: 10,
  next_reset_at: null,
  end_at: null,
  today_used_usd: null,
  today_total_usd: null,
  today_reset_at: null,
  credits: [],
  ...o,
})

const PLANS: PlanView[] = [
  plan(11, {
    plan_name: 'Codex Pro',
    period_used_usd: 5,
    period_total_usd: 20,
    end_at: at(30 * DAY),
    next_reset_at: at(3 * DAY),
    today_used_usd: 1,
    today_total_usd: 5,
    today_reset_at: at(2 * 3600 + 5 * 60 + 30),
    credits: [
      { model_key: 'gpt-image', total_calls: 50, used_calls: 10, remaining_calls: 40, next_reset_at: at(3 * DAY), expires_at: at(10 * DAY) },
    ],
  }),
  plan(13, { plan_name: '  ', period_used_usd: 10, next_reset_at: at(DAY) }),
  plan(12, { plan_name: 'Claude Max', period_used_usd: 95, period_total_usd: 100, end_at: at(10 * DAY) }),
  plan(14, { plan_name: 'Trial', period_used_usd: 1, period_total_usd: 5, end_at: at(90) }),
  plan(15, { plan_name: 'Old', end_at: at(-100) }),
]

const usageWith = (o: Partial<UsageView>) => ({ ...USAGE, summary: { ...USAGE.summary!, ...o } })

async function start(o: WorldOptions = {}, opts: Parameters<typeof openScreen>[3] = {}, setup?: (w: ReturnType<typeof world>) => void) {
  const w = world(o)
  setup?.(w)
  const s = await suite.open(w.standIn, opts)
  await s.page.locator('footer').waitFor()
  return { ...w, s, page: s.page }
}

describe('the usage panel', () => {
  it('lists the plans in order, with their bars and dates, drops one that ends, and remembers a flipped card', async () => {
    const { s, page } = await start({ codexOn: true }, { clock: true }, (w) => w.standIn.on('get_usage', () => usageWith({ plans: PLANS, expires_at: at(40 * DAY) })))
    await page.clock.pauseAt(NOW + 1000)
    const cards = page.locator('.plan-card')
    await cards.first().waitFor()
    expect(await page.locator('.plan-name').allTextContents()).toEqual(['Trial', 'Claude Max', 'Codex Pro', 'Plan #13'])
    expect(await page.locator('.expires-line').textContent()).toBe('Expires 2027-01-25')
    // the used-up plan starts collapsed with its note
    expect(await cards.nth(3).getAttribute('class')).toBe('plan-card plan-card-collapsed')
    expect(await cards.nth(3).locator('.plan-collapsed-note').textContent()).toBe('Used up · resets 2026-12-17')
    // the big plan: period, credits, today, end and reset lines, the countdown
    const pro = cards.nth(2)
    expect(await pro.locator('.usage-bar-pct').allTextContents()).toEqual(['$5.00 / $20.00 · 25%', '10 / 50 · 40 left', '$1.00 / $5.00 · 20%'])
    expect(await pro.locator('.usage-meta').allTextContents()).toEqual([
      'gpt-image credits end 2026-12-26',
      'Plan ends 2027-01-15',
      'Resets 2026-12-19',
      'Daily cap resets in 2 hr 5 min',
    ])
    expect(await cards.nth(1).locator('.usage-bar-row').getAttribute('class')).toBe('usage-bar-row danger')
    await keepScreenshot(s, 'usage-en-light')

    // the trial ends while the page is open and leaves at the next tick
    await page.clock.runFor(121_000)
    await expect.poll(() => page.locator('.plan-name').allTextContents()).toEqual(['Claude Max', 'Codex Pro', 'Plan #13'])
    expect(await page.locator('.plan-card').nth(1).locator('.usage-meta').last().textContent()).toBe('Daily cap resets in 2 hr 3 min')

    // collapse Claude Max; the choice outlives a reload
    await page.locator('.plan-disclosure').first().click()
    expect(await page.locator('.plan-card').first().getAttribute('class')).toBe('plan-card plan-card-collapsed')
    expect(await page.evaluate(() => localStorage.getItem('orvane-plan-flips'))).toBe('[12]')
    await page.reload()
    await page.locator('.plan-card').first().waitFor()
    const max = page.locator('.plan-card').filter({ hasText: 'Claude Max' })
    expect(await max.getAttribute('class')).toBe('plan-card plan-card-collapsed')
  })

  // Model and plan names come from the gateway and may have no place to break.
  const LONG_MODEL = 'claude_opus_4_20250514_thinking_extended_context_1m_preview_batch_priority_tier'
  const LONG_PLAN = 'EnterpriseAnnualUnlimitedCodexAndClaudeBundle_2026_Q4'
  it.each([
    { lang: 'en', locale: 'en-US' },
    { lang: 'zh', locale: 'zh-CN' },
  ] as const)('keeps every figure in its card and in the window beside a long unbroken name ($lang)', async ({ lang, locale }) => {
    const plans = [
      plan(21, {
        plan_name: LONG_PLAN,
        period_used_usd: 2,
        period_total_usd: 20,
        end_at: at(30 * DAY),
        credits: [{ model_key: LONG_MODEL, total_calls: 500, used_calls: 120, remaining_calls: 380, next_reset_at: at(3 * DAY), expires_at: at(10 * DAY) }],
      }),
      // used up: collapsed, its note beside the name
      plan(22, { plan_name: `${LONG_PLAN}_Extra`, period_used_usd: 20, next_reset_at: at(DAY) }),
    ]
    const { s, page } = await start({}, { locale, clock: true }, (w) => w.standIn.on('get_usage', () => usageWith({ plans })))
    await page.clock.pauseAt(NOW + 1000)
    await page.locator('.plan-card-collapsed').waitFor()
    const faults = await page.evaluate(() => {
      const found: string[] = []
      const view = document.documentElement.clientWidth
      if (document.documentElement.scrollWidth > view) found.push('the page scrolls sideways')
      for (const card of document.querySelectorAll('.plan-card')) {
        const c = card.getBoundingClientRect()
        for (const el of card.querySelectorAll<HTMLElement>('.plan-name, .plan-collapsed-note, .usage-bar-label, .usage-bar-pct, .usage-meta')) {
          const r = el.getBoundingClientRect()
          const style = getComputedStyle(el)
          // a figure shows whole on one line; a label wraps or ends in an ellipsis
          const figure = el.matches('.usage-bar-pct, .plan-collapsed-note')
          const cut = style.textOverflow === 'ellipsis' && style.overflowX === 'hidden'
          const fits = el.scrollWidth <= el.clientWidth + 1
          const lines = document.createRange()
          lines.selectNodeContents(el)
          if (r.left < c.left || r.right > c.right || r.right > view) found.push(`out of its card: ${el.textContent}`)
          else if (!fits && (figure || !cut)) found.push(`cut off: ${el.textContent}`)
          else if (figure && lines.getClientRects().length > 1) found.push(`broken over lines: ${el.textContent}`)
        }
      }
      return found
    })
    expect(faults).toEqual([])
    await keepScreenshot(s, `usage-long-names-${lang}-light`)
  })

  it('reads the clock afresh when new usage brings a plan with an end, and shows one plan id twice', async () => {
    const { page, standIn } = await start({}, { clock: true }, (w) => w.standIn.on('get_usage', () => usageWith({ plans: [plan(1, { plan_name: 'Forever' })] })))
    await page.clock.pauseAt(NOW)
    await page.locator('.plan-card').waitFor()
    // ten minutes on a clock that stands still, then a plan that ended five minutes ago
    await page.clock.runFor(600_000)
    standIn.on('get_usage', () =>
      usageWith({ plans: [plan(1, { plan_name: 'Forever' }), plan(2, { plan_name: 'Gone', end_at: at(300) }), plan(1, { plan_name: 'Forever too' })] }),
    )
    await page.getByRole('button', { name: en('refresh_usage') }).click()
    await expect.poll(() => page.locator('.plan-name').allTextContents()).toEqual(['Forever', 'Forever too'])
  })

  it.each([
    { name: 'an unlimited key', usage: { unlimited_quota: true, total_used_usd: 3.5 }, text: 'Unlimited$3.50' },
    { name: 'a key without plans', usage: { total_used_usd: 8, total_granted_usd: 10 }, text: 'Total used$8.00 / $10.00 · 80%' },
    { name: 'only ended plans', usage: { plans: [plan(1, { end_at: at(-5) })] }, text: en('plans_all_expired') },
  ])('shows $name', async ({ usage, text }) => {
    const { page } = await start({}, { clock: true }, (w) => w.standIn.on('get_usage', () => usageWith(usage)))
    await page.clock.pauseAt(NOW + 1000)
    await page.locator('.usage-section').waitFor()
    expect(await page.locator('.usage-section > :first-child').textContent()).toBe(text)
  })

  it('the refresh button forces a fetch, spins while it runs, and shows a retryable probe error', async () => {
    const { s, page, standIn } = await start()
    await page.locator('.usage-refresh').waitFor()
    standIn.hold('get_usage')
    await s.clearCalls()
    await page.getByRole('button', { name: en('refresh_usage') }).click()
    const held = await standIn.nextHeld('get_usage')
    expect(held.args).toEqual({ baseUrl: 'https://gw.orvane.test', forceRefresh: true })
    expect(await page.locator('.usage-refresh').getAttribute('class')).toBe('usage-refresh spinning')
    held.resolve({ ...USAGE, error: 'timeout' })
    standIn.on('test_connection', () => ({ ok: false, status: null, error: 'timeout', usage: null }))
    await page.locator('.probe.bad').waitFor()
    expect(await page.locator('.probe.bad').textContent()).toBe(en('request_timeout') + en('retry'))
    standIn.on('get_usage', () => USAGE).on('test_connection', () => ({ ok: false, status: 401, error: 'invalid_api_key', usage: null }))
    await page.locator('.probe-retry').click()
    await expect.poll(() => page.locator('.probe.bad').textContent()).toBe(en('paste_invalid_key'))
  })

  it('keeps the merged usage: a connection test answer does not replace it', async () => {
    const merged = usageWith({ plans: [plan(1, { plan_name: 'From Codex' }), plan(2, { plan_name: 'From Claude' })] })
    const { page } = await start({}, {}, (w) =>
      w.standIn
        .on('get_usage', () => merged)
        .on('test_connection', async () => {
          await new Promise((r) => setTimeout(r, 300))
          return { ok: true, status: 200, error: null, usage: { ...merged.summary, plans: [plan(1, { plan_name: 'From Codex' })] } }
        }),
    )
    await page.locator('.plan-card').first().waitFor()
    await new Promise((r) => setTimeout(r, 600))
    expect(await page.locator('.plan-name').allTextContents()).toEqual(['From Codex', 'From Claude'])
  })
})

const CONFLICTS = [
  { varName: 'ANTHROPIC_BASE_URL', varValue: 'https://x', sourceType: 'user', sourcePath: '/home/u/.bashrc' },
  { varName: 'ANTHROPIC_AUTH_TOKEN', varValue: 'sk', sourceType: 'user', sourcePath: '/home/u/.profile' },
  { varName: 'OPENAI_BASE_URL', varValue: 'https://y', sourceType: 'user', sourcePath: '/home/u/.zshrc' },
]

describe('the banners', () => {
  it('the environment banner lists both tools, opens its guide, and after its fix shows the note for 4 s', async () => {
    const { s, page, standIn } = await start({}, { clock: true }, (w) =>
      w.standIn
        .on('detect_env_conflicts', (a) => (a.app === 'claude' ? CONFLICTS.slice(0, 2) : CONFLICTS.slice(2)))
        .on('plugin:opener|open_url', () => null),
    )
    const banner = page.locator('.env-conflict-banner')
    await banner.waitFor()
    expect(await banner.locator('.env-conflict-summary').textContent()).toBe(UI_TEXTS.env_conflict_summary.en.replace('{count}', '3'))
    expect(await banner.locator('code').allTextContents()).toEqual(['ANTHROPIC_BASE_URL', 'ANTHROPIC_AUTH_TOKEN', 'OPENAI_BASE_URL'])
    await banner.locator('.env-conflict-guide-link').click()
    await waitForCall(s, 'plugin:opener|open_url')
    expect((await s.commands()).find((c) => c.cmd === 'plugin:opener|open_url')?.args).toEqual({ url: `${PORTAL}/en/help/env-backups` })
    expect(new URL(page.url()).pathname).toBe('/')
    standIn.hold('fix_env_conflicts')
    await banner.locator('.env-conflict-fix').click()
    const held = await standIn.nextHeld('fix_env_conflicts')
    expect(held.args).toEqual({ conflicts: CONFLICTS })
    expect(await banner.locator('.env-conflict-fix').isDisabled()).toBe(true)
    held.resolve({ backupPath: '/d/env-backups/env-backup-1.json', timestamp: '1', conflicts: CONFLICTS })
    await page.locator('.env-conflict-success').waitFor()
    expect(await page.locator('.env-conflict-banner').count()).toBe(0)
    await page.clock.runFor(4_100)
    await expect.poll(() => page.locator('.env-conflict-success').count()).toBe(0)
  })

  it('after a fix, names the lines it kept and the session it could not reach, until closed', async () => {
    const kept = { ...CONFLICTS[1], reason: 'inside a block (if, case, loop or function)' }
    const notice = 'the running session still has ANTHROPIC_BASE_URL until you log out and back in (no session bus)'
    const fixed = (removed: unknown[], keptLines: unknown[], sessionNotice: string | null) =>
      start({}, { clock: true }, (w) =>
        w.standIn
          .on('detect_env_conflicts', (a) => (a.app === 'claude' ? CONFLICTS.slice(0, 2) : []))
          .on('fix_env_conflicts', () => ({ backupPath: '/d/env-backups/env-backup-2.json', timestamp: '2', conflicts: CONFLICTS.slice(0, 2),
            removed, ignored: [], kept: keptLines, sessionStillSet: sessionNotice ? ['ANTHROPIC_BASE_URL'] : [], sessionNotice })),
      )
    const { page } = await fixed([{ ...CONFLICTS[0], line: 'export ANTHROPIC_BASE_URL=https://x' }], [kept], notice)
    await page.locator('.env-conflict-fix').click()
    const left = page.locator('.env-fix-left')
    await left.waitFor()
    expect(await page.locator('.env-conflict-success').textContent()).toBe(en('env_conflict_fix_success'))
    expect(await left.locator('strong').textContent()).toBe(en('env_fix_left_title'))
    expect(await left.locator('code').allTextContents()).toEqual(['ANTHROPIC_AUTH_TOKEN'])
    expect(await left.locator('.env-conflict-source').textContent()).toBe('/home/u/.profile — inside a block (if, case, loop or function)')
    expect(await left.locator('.env-fix-session').textContent()).toBe(notice)
    await page.clock.runFor(4_100)
    await expect.poll(() => page.locator('.env-conflict-success').count()).toBe(0)
    expect(await left.count()).toBe(1)
    await left.locator('.env-conflict-dismiss').click()
    expect(await left.count()).toBe(0)

    // Nothing removed: no "Removed." note, only what was kept.
    const none = await fixed([], [kept], null)
    await none.page.locator('.env-conflict-fix').click()
    await none.page.locator('.env-fix-left').waitFor()
    expect(await none.page.locator('.env-conflict-success').count()).toBe(0)
    expect(await none.page.locator('.env-fix-session').count()).toBe(0)
  })

  it('shows no environment banner when one detection fails; a failed fix keeps the banner and says why', async () => {
    const failing = await start({}, {}, (w) =>
      w.standIn.on('detect_env_conflicts', (a) => {
        if (a.app === 'codex') throw 'io error'
        return CONFLICTS.slice(0, 1)
      }),
    )
    await waitForCall(failing.s, 'health_check')
    expect(await failing.page.locator('.env-conflict-banner').count()).toBe(0)
    const { page } = await start({}, {}, (w) =>
      w.standIn.on('detect_env_conflicts', (a) => (a.app === 'codex' ? CONFLICTS.slice(2) : [])).fail('fix_env_conflicts', 'permission denied'),
    )
    await page.locator('.env-conflict-fix').click()
    await expect.poll(() => page.getByRole('alert').textContent()).toContain(`${en('env_conflict_fix_failed')}: permission denied`)
    expect(await page.locator('.env-conflict-banner code').allTextContents()).toEqual(['OPENAI_BASE_URL'])
  })

  it('the stale-key banner fixes the key and goes away', async () => {
    const { page } = await start({}, { clock: true }, (w) =>
      w.standIn
        .on('detect_stale_codex_auth', () => ({ authPath: '/home/u/.codex/auth.json', keySuffix: 'c0dx' }))
        .on('fix_stale_codex_auth', () => ({ backupPath: '/d/auth-backups/auth-backup-1.json' })),
    )
    const banner = page.locator('.env-conflict-banner')
    await banner.waitFor()
    expect(await banner.locator('.env-conflict-source').textContent()).toBe('/home/u/.codex/auth.json (…c0dx)')
    await banner.locator('.env-conflict-fix').click()
    await page.locator('.env-conflict-success').waitFor()
    expect(await page.locator('.env-conflict-success').textContent()).toBe(en('stale_auth_fix_success'))
    expect(await banner.count()).toBe(0)
  })

  it('the health banner repairs the fixable kinds once each, then checks again', async () => {
    const issues = [
      { kind: 'proxy_down', detail: 'nothing on 18737', fixable: true },
      { kind: 'proxy_down', detail: 'again', fixable: true },
      { kind: 'remote_url_override', detail: 'set in process env only', fixable: false },
      { kind: 'something_new', detail: 'x', fixable: false },
    ]
    const { s, page, standIn } = await start({}, { clock: true }, (w) => {
      let checks = 0
      w.standIn
        .on('health_check', () => (checks++ === 0 ? issues : []))
        .on('health_repair', () => [{ kind: 'proxy_down', ok: true, detail: 'proxy listening on 127.0.0.1:18737' }])
    })
    const banner = page.locator('.env-conflict-banner')
    await banner.waitFor()
    expect(await banner.locator('code').allTextContents()).toEqual([en('health_kind_proxy_down'), en('health_kind_proxy_down'), en('health_kind_remote_url_override'), 'something_new'])
    expect(await banner.locator('.env-conflict-caveat').textContent()).toBe(en('health_caveat_manual'))
    await s.clearCalls()
    await banner.locator('.env-conflict-fix').click()
    await page.locator('.env-conflict-success').waitFor()
    expect(await page.locator('.env-conflict-success').textContent()).toBe(en('health_fix_success'))
    expect(await s.commands()).toEqual([
      { cmd: 'health_repair', args: { kinds: ['proxy_down'] } },
      { cmd: 'health_check', args: {} },
    ])
    await expect.poll(() => banner.count()).toBe(0)
    void standIn
  })

  it.each([
    { lang: 'en', locale: 'en-US' },
    { lang: 'zh', locale: 'zh-CN' },
  ] as const)('the port banner goes once Codex has been switched off and on and the check finds nothing ($lang)', async ({ lang, locale }) => {
    let issues = [{ kind: 'proxy_foreign', detail: '127.0.0.1:18737', fixable: false }]
    const { s, page } = await start({ codexOn: true }, { locale }, (w) => w.standIn.on('health_check', () => issues))
    const banner = page.locator('.env-conflict-banner')
    await banner.waitFor()
    expect(await banner.locator('code').allTextContents()).toEqual([UI_TEXTS.health_kind_proxy_foreign[lang]])
    await keepScreenshot(s, `health-port-taken-${lang}-light`)
    // the user quits the other program and does what the banner says
    issues = []
    const codex = page.locator('[data-tool="codex"] [role="switch"]')
    await s.clearCalls()
    await codex.click()
    await expect.poll(() => codex.getAttribute('aria-checked')).toBe('false')
    await expect.poll(() => banner.count()).toBe(0)
    await codex.click()
    await waitForCall(s, 'health_check', 2)
    expect(await codex.getAttribute('aria-checked')).toBe('true')
    expect(await banner.count()).toBe(0)
    await keepScreenshot(s, `health-port-freed-${lang}-light`)
  })

  it('Repair stays enabled with nothing fixable and then sends nothing; failed repairs are listed', async () => {
    const unfixable = await start({}, {}, (w) =>
      w.standIn
        .on('health_check', () => [{ kind: 'proxy_foreign', detail: 'port taken', fixable: false }])
        .on('diagnostic_dump', () => 'dump'),
    )
    const fix = unfixable.page.locator('.env-conflict-fix')
    await fix.waitFor()
    expect(await fix.isEnabled()).toBe(true)
    await unfixable.s.clearCalls()
    await fix.click()
    // a later call that is seen proves the press has been handled
    await unfixable.page.getByRole('button', { name: en('copy_diagnostic') }).click()
    await waitForCall(unfixable.s, 'diagnostic_dump')
    expect((await unfixable.s.commands()).map((c) => c.cmd)).toEqual(['diagnostic_dump'])
    expect(await fix.textContent()).toBe(en('health_fix_btn'))
    const { page } = await start({}, {}, (w) =>
      w.standIn
        .on('health_check', () => [{ kind: 'untrusted_cached_base_url', detail: 'evil.example', fixable: true }])
        .on('health_repair', () => [{ kind: 'untrusted_cached_base_url', ok: false, detail: 'permission denied' }]),
    )
    await page.locator('.env-conflict-fix').click()
    await expect.poll(() => page.getByRole('alert').textContent()).toContain(`${en('health_fix_failed')}: ${en('health_kind_untrusted_cached_base_url')} (permission denied)`)
  })

  it('the drift banner names both tools and goes at once when dismissed', async () => {
    const { s, page, standIn } = await start({}, {}, (w) => {
      w.set({ ...statusOf({}), drift_recovered_tools: ['codex', 'claude'] })
      w.standIn.hold('dismiss_drift_notice')
    })
    const banner = page.locator('.env-conflict-banner')
    await banner.waitFor()
    expect(await banner.locator('.env-conflict-summary').textContent()).toBe(UI_TEXTS.drift_recovered_body.en.replace('{tools}', 'Codex, Claude Code'))
    await banner.locator('.env-conflict-fix').click()
    expect(await banner.count()).toBe(0)
    ;(await standIn.nextHeld('dismiss_drift_notice')).resolve(statusOf({}))
    await waitForCall(s, 'dismiss_drift_notice')
  })

  it('the drift banner gives the reason of a tool whose resume at start failed', async () => {
    const reason = 'local proxy error: cannot bind 127.0.0.1:18737: Address already in use (os error 98)'
    const { page } = await start({}, {}, (w) => {
      w.set({ ...statusOf({}), drift_recovered_tools: ['claude', 'codex'], drift_reasons: { codex: reason } })
    })
    const banner = page.locator('.env-conflict-banner')
    await banner.waitFor()
    expect(await banner.locator('.env-conflict-summary').allTextContents()).toEqual([
      UI_TEXTS.drift_recovered_body.en.replace('{tools}', 'Claude Code'),
      // the port taken is worded, not the backend's sentence
      `${UI_TEXTS.drift_resume_failed.en.replace('{tool}', 'Codex').replace('{reason}', UI_TEXTS.proxy_port_taken.en.replace('{port}', '18737'))} ${UI_TEXTS.drift_resume_again.en}`,
    ])
  })
})

describe('the diagnostic panel', () => {
  it('opens from the footer, copies with a real click, and a new dump drops the copied mark', async () => {
    const { page, s } = await start({}, { clock: true }, (w) => {
      let n = 0
      w.standIn.on('diagnostic_dump', () => `=== Orvane diagnostic ===\nrun ${++n}\n`)
    })
    await s.context.grantPermissions(['clipboard-read', 'clipboard-write'])
    await page.getByRole('button', { name: en('copy_diagnostic') }).click()
    const panel = page.locator('.diagnostic-panel')
    await panel.waitFor()
    expect(await panel.locator('textarea').inputValue()).toBe('=== Orvane diagnostic ===\nrun 1\n')
    const copy = panel.locator('.diagnostic-copy-btn')
    await copy.click()
    await expect.poll(() => copy.textContent()).toBe(en('copied'))
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe('=== Orvane diagnostic ===\nrun 1\n')
    await page.getByRole('button', { name: en('copy_diagnostic') }).click()
    await expect.poll(() => panel.locator('textarea').inputValue()).toBe('=== Orvane diagnostic ===\nrun 2\n')
    expect(await copy.textContent()).toBe(en('copy_diagnostic_action'))
    await panel.getByRole('button', { name: en('close') }).click()
    expect(await panel.count()).toBe(0)
  })

  it('copies through the fallback when the clipboard interface refuses, leaving nothing behind', async () => {
    const { page } = await start({}, { clock: true }, (w) => w.standIn.on('diagnostic_dump', () => 'dump text'))
    await page.evaluate(() => {
      Object.defineProperty(navigator, 'clipboard', { value: { writeText: () => Promise.reject(new Error('denied')) } })
    })
    await page.getByRole('button', { name: en('copy_diagnostic') }).click()
    const copy = page.locator('.diagnostic-copy-btn')
    await copy.click()
    await expect.poll(() => copy.textContent()).toBe(en('copied'))
    expect(await page.locator('body > textarea').count()).toBe(0)
  })

  it('a failed dump shows the error bar and opens nothing', async () => {
    const { page } = await start({}, {}, (w) => w.standIn.fail('diagnostic_dump', 'io error'))
    await page.getByRole('button', { name: en('copy_diagnostic') }).click()
    await expect.poll(() => page.getByRole('alert').textContent()).toContain(`${en('copy_diagnostic_failed_collect')}: io error`)
    expect(await page.locator('.diagnostic-panel').count()).toBe(0)
  })
})

describe('languages and themes', () => {
  it.each([
    { lang: 'en', locale: 'en-US', scheme: 'light' },
    { lang: 'en', locale: 'en-US', scheme: 'dark' },
    { lang: 'zh', locale: 'zh-CN', scheme: 'light' },
    { lang: 'zh', locale: 'zh-CN', scheme: 'dark' },
  ] as const)('everything at once in $lang, $scheme', async ({ lang, locale, scheme }) => {
    const { s, page } = await start({}, { locale, colorScheme: scheme, clock: true }, (w) =>
      w.standIn
        .on('get_usage', () => usageWith({ plans: PLANS.slice(0, 3), expires_at: at(40 * DAY) }))
        .on('detect_stale_codex_auth', () => ({ authPath: '/home/u/.codex/auth.json', keySuffix: 'c0dx' }))
        .on('diagnostic_dump', () => '=== Orvane diagnostic ===\nversion 2.0.2\n'),
    )
    await page.clock.pauseAt(NOW + 1000)
    await page.locator('.plan-card').first().waitFor()
    await page.getByRole('button', { name: UI_TEXTS.copy_diagnostic[lang] }).click()
    await page.locator('.diagnostic-panel').waitFor()
    expect(await page.locator('.expires-line').textContent()).toBe(lang === 'en' ? 'Expires 2027-01-25' : '2027/01/25 到期')
    expect(await page.locator('.env-conflict-banner strong').textContent()).toBe(UI_TEXTS.stale_auth_title[lang])
    await keepScreenshot(s, `full-${lang}-${scheme}`)
  })
})
