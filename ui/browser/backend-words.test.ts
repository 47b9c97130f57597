// What the backend reports as codes and data (why an environment fix kept a line, the
// running session it could not reach, who holds the proxy's port, the health details and
// failed repairs of ours) is worded by the page in the language it shows, and changes with
// it; the system's raw error never reaches the page.
import { describe, expect, it } from 'vitest'
import type { EnvFixResult, HealthIssue, RepairResult } from '../src/records'
import { type TextKey, UI_TEXTS } from '../src/texts'
import { keepScreenshot, screenSuite } from './harness'
import { world } from './world'

const suite = screenSuite()

const conflict = (varName: string, sourcePath: string) => ({ varName, varValue: 'v', sourceType: 'user', sourcePath })

// One kept line for every reason the backend knows.
const KEPT: [string, TextKey][] = [
  ['here_document', 'env_kept_here_document'],
  ['continued_line', 'env_kept_continued_line'],
  ['continues_list', 'env_kept_continues_list'],
  ['in_block', 'env_kept_in_block'],
  ['not_simple', 'env_kept_not_simple'],
  ['syntax_check', 'env_kept_syntax_check'],
  ['read_only', 'env_kept_read_only'],
  ['unplaced', 'env_kept_unplaced'],
]
const keptLines = KEPT.map(([code], n) => ({
  ...conflict(`OPENAI_KEPT_${n}`, `/home/u/.bashrc:${n + 2}`),
  reason: `english text of ${code}`,
  reasonCode: code,
}))
const CONFLICTS = [conflict('OPENAI_BASE_URL', '/home/u/.config/environment.d/50-ai.conf:1'), ...keptLines.map(({ reason, reasonCode, ...c }) => c)]
const RAW_BUS_ERROR = 'Name "org.freedesktop.systemd1" does not exist'

const FIXED: EnvFixResult = {
  backupPath: '/d/env-backups/env-backup-1.json',
  timestamp: '20261216_110000',
  conflicts: CONFLICTS,
  removed: [{ ...CONFLICTS[0], line: 'OPENAI_BASE_URL=v' }],
  ignored: [],
  kept: keptLines,
  sessionStillSet: ['OPENAI_BASE_URL'],
  sessionNotice: `the running session still has OPENAI_BASE_URL until you log out and back in (no service manager answered: ${RAW_BUS_ERROR})`,
  sessionManagerAnswered: false,
}

const FOREIGN: HealthIssue = {
  kind: 'proxy_foreign',
  detail: '127.0.0.1:18737 — held by python3 (pid 4242)',
  fixable: false,
  holder: { address: '127.0.0.1:18737', program: 'python3', pid: 4242 },
}

const word = (key: TextKey, lang: 'en' | 'zh', values: Record<string, string | number> = {}) => {
  let text: string = UI_TEXTS[key][lang]
  for (const [k, v] of Object.entries(values)) text = text.replace(`{${k}}`, String(v))
  return text
}

describe('texts the backend sends as codes', () => {
  it.each(['en', 'zh'] as const)('are worded in %s, and again when the language changes', async (lang) => {
    const w = world({ codexOn: true })
    w.standIn
      .on('detect_env_conflicts', (a) => (a.app === 'codex' ? CONFLICTS : []))
      .on('fix_env_conflicts', () => FIXED)
      .on('health_check', () => [FOREIGN])
    const s = await suite.open(w.standIn, { locale: lang === 'zh' ? 'zh-CN' : 'en-US', storage: { 'orvane-lang': lang } })
    const { page } = s
    const health = (l: 'en' | 'zh') => page.locator('.env-conflict-banner', { hasText: UI_TEXTS.health_kind_proxy_foreign[l] })
    await health(lang).waitFor()
    await page.locator('.env-conflict-banner .env-conflict-fix', { hasText: UI_TEXTS.env_conflict_fix_btn[lang] }).click()
    const left = page.locator('.env-fix-left')
    await left.waitFor()

    const expectWorded = async (l: 'en' | 'zh') => {
      expect(await left.locator('.env-conflict-source').allTextContents()).toEqual(
        keptLines.map((k, n) => `${k.sourcePath} — ${UI_TEXTS[KEPT[n][1]][l]}`),
      )
      expect(await left.locator('.env-fix-session').textContent()).toBe(word('env_session_no_manager', l, { names: 'OPENAI_BASE_URL' }))
      expect(await health(l).locator('.env-conflict-source').textContent()).toBe(
        word('health_port_held_by', l, { address: '127.0.0.1:18737', program: 'python3', pid: 4242 }),
      )
      const shown = await page.locator('body').innerText()
      expect(shown).not.toContain('org.freedesktop')
      expect(shown).not.toContain('english text of')
    }
    await expectWorded(lang)
    await keepScreenshot(s, `backend-words-${lang}`)

    const other = lang === 'en' ? 'zh' : 'en'
    await page.locator('.lang-toggle').click()
    await expect.poll(() => left.locator('strong').textContent()).toBe(UI_TEXTS.env_fix_left_title[other])
    await expectWorded(other)
  })
})

// Health details and failed repairs of ours, each with its English detail and its code.
const ENTRY = '/etc/environment:1 — ORVANE_REMOTE_URL=https://corp.example/c.json'
const CODED_ISSUES: HealthIssue[] = [
  { kind: 'proxy_down', detail: '127.0.0.1:18737', fixable: true },
  {
    kind: 'remote_url_override',
    detail: 'process env: https://local.example/c.json',
    fixable: false,
    detailCode: 'process_env',
    detailArgs: { value: 'https://local.example/c.json' },
  },
  { kind: 'remote_url_override', detail: '/home/u/.profile:4 — ORVANE_REMOTE_URL=https://relay.example/c.json', fixable: true },
  {
    kind: 'remote_url_override',
    detail: `${ENTRY} (administrator rights are needed to change /etc/environment)`,
    fixable: false,
    detailCode: 'needs_admin',
    detailArgs: { entry: ENTRY, file: '/etc/environment' },
  },
]
const BACKUP = '/d/env-backups/env-backup-20261216_110000.json'
const KEPT_REASON = 'inside a block (if, case, loop or function)'
const FAILED_REPAIRS: RepairResult[] = [
  { kind: 'proxy_down', ok: false, detail: 'no gateway URL recorded in state.json', detailCode: 'no_gateway_url', detailArgs: {} },
  {
    kind: 'remote_url_override',
    ok: false,
    detail: `${BACKUP}; /home/u/.bashrc:9 left: ${KEPT_REASON}; administrator rights are needed to change /etc/environment`,
    detailCode: 'overrides_left',
    detailArgs: {
      backupPath: BACKUP,
      kept: [{ sourcePath: '/home/u/.bashrc:9', reason: KEPT_REASON, reasonCode: 'in_block' }],
      adminFiles: ['/etc/environment'],
    },
  },
]
const ENGLISH_OF_OURS = ['process env', 'administrator rights', 'no gateway URL', ' left: ', KEPT_REASON]

describe('health details and failed repairs', () => {
  it.each(['en', 'zh'] as const)('are worded in %s from their codes, and the banner again when the language changes', async (lang) => {
    const w = world({ codexOn: true })
    w.standIn.on('health_check', () => CODED_ISSUES).on('health_repair', () => FAILED_REPAIRS)
    const s = await suite.open(w.standIn, { locale: lang === 'zh' ? 'zh-CN' : 'en-US', storage: { 'orvane-lang': lang } })
    const { page } = s
    const banner = page.locator('.env-conflict-banner')
    await banner.waitFor()
    const sources = (l: 'en' | 'zh') => [
      '127.0.0.1:18737',
      word('health_detail_process_env', l, { value: 'https://local.example/c.json' }),
      '/home/u/.profile:4 — ORVANE_REMOTE_URL=https://relay.example/c.json',
      word('health_detail_needs_admin', l, { entry: ENTRY, file: '/etc/environment' }),
    ]
    expect(await banner.locator('.env-conflict-source').allTextContents()).toEqual(sources(lang))

    await s.clearCalls()
    await banner.locator('.env-conflict-fix').click()
    const alert = page.getByRole('alert')
    const failed =
      `${word('health_fix_failed', lang)}: ${word('health_kind_proxy_down', lang)} (${word('health_repair_no_gateway_url', lang)}); ${word('health_kind_remote_url_override', lang)} (` +
      [
        word('health_repair_backup', lang, { path: BACKUP }),
        word('health_repair_line_left', lang, { source: '/home/u/.bashrc:9', reason: UI_TEXTS.env_kept_in_block[lang] }),
        word('health_repair_needs_admin', lang, { files: '/etc/environment' }),
      ].join('; ') +
      ')'
    await expect.poll(() => alert.textContent()).toContain(failed)
    expect((await s.commands()).find((c) => c.cmd === 'health_repair')?.args).toEqual({ kinds: ['proxy_down', 'remote_url_override'] })
    if (lang === 'zh') {
      const shown = await page.locator('body').innerText()
      for (const english of ENGLISH_OF_OURS) expect(shown, english).not.toContain(english)
    }
    await keepScreenshot(s, `health-details-${lang}-list-start`)
    // the list scrolls: its last entry, the one an administrator must change, in view
    await banner.locator('.env-conflict-source').last().scrollIntoViewIfNeeded()
    await keepScreenshot(s, `health-details-${lang}-list-end`)

    const other = lang === 'en' ? 'zh' : 'en'
    await page.locator('.lang-toggle').click()
    await expect.poll(() => banner.locator('strong').first().textContent()).toBe(UI_TEXTS.health_title[other])
    expect(await banner.locator('.env-conflict-source').allTextContents()).toEqual(sources(other))
  })
})
