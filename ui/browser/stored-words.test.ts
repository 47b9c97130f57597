// What the page keeps to show later (the error bar's text, the sign-in card's line, the
// repair's success note) is worded at each render: pressing the language button turns it
// to the other language and back, whichever language it was first shown in.
import type { Page } from 'playwright-core'
import { describe, expect, it } from 'vitest'
import type { HealthIssue } from '../src/records'
import { type TextKey, UI_TEXTS } from '../src/texts'
import { LOGIN_VIEW, PNG_1x1, world, type WorldOptions } from './world'
import { type Screen, screenSuite, settle, StandIn, switchOf } from './harness'

const suite = screenSuite()

type Lang = 'en' | 'zh'
const NO_KEY: WorldOptions = { codexKey: null, claudeKey: null }
const PROXY_DOWN: HealthIssue = { kind: 'proxy_down', detail: '127.0.0.1:18737', fixable: true }
const RAW = 'io error on /home/u/.bashrc: Permission denied (os error 13)'

const word = (key: TextKey) => (l: Lang) => UI_TEXTS[key][l]
const failed = (key: TextKey, error: string) => (l: Lang) => `${UI_TEXTS[key][l]}: ${error}`
const errorBar = (page: Page) => page.locator('section.error > span')
const signInLine = (page: Page) => page.locator('section.sign-in .paste-hint').last()

async function pasteKey(s: Screen) {
  await s.page.getByPlaceholder('sk-...').fill('sk-live-AbC1')
  await s.page.locator('.paste-form button.primary').click()
}

async function startSignIn(s: Screen) {
  await s.page.locator('section.sign-in button.primary').click()
  await s.page.locator('.sign-in-code').waitFor()
  await settle(s.page)
}

// Moves the paused clock on in poll steps until the card's line shows a text.
async function pollUntilLine(s: Screen) {
  await expect
    .poll(async () => {
      await s.page.clock.runFor(1_000)
      const line = await signInLine(s.page).textContent()
      return line !== UI_TEXTS.sign_in_code_hint.en && line !== UI_TEXTS.sign_in_code_hint.zh
    })
    .toBe(true)
  await settle(s.page)
}

async function fixFromBanner(s: Screen) {
  await s.page.locator('.env-conflict-banner .env-conflict-fix').click()
}

interface Case {
  what: string
  world?: WorldOptions
  answers: (s: StandIn) => void
  act: (s: Screen) => Promise<void>
  where?: (page: Page) => ReturnType<Page['locator']>
  words: (l: Lang) => string
}

// A sign-in polled, with the paused clock moved on, until the card's line shows its text.
function signInCase(what: string, polls: (s: StandIn) => void, key: TextKey): Case {
  return {
    what,
    world: NO_KEY,
    answers: (s) => polls(s.on('login_start', () => LOGIN_VIEW)),
    act: async (s) => {
      await startSignIn(s)
      await pollUntilLine(s)
    },
    where: signInLine,
    words: word(key),
  }
}

const CASES: Case[] = [
  { what: 'a refused key', world: NO_KEY, answers: (s) => s.fail('validate_and_save_api_key', 'invalid_api_key'), act: pasteKey, words: word('paste_invalid_key') },
  { what: 'a key check a sign-out overtook', world: NO_KEY, answers: (s) => s.fail('validate_and_save_api_key', 'signed_out'), act: pasteKey, words: word('paste_signed_out') },
  {
    what: 'a sign-in that cannot start',
    world: NO_KEY,
    answers: (s) => s.fail('login_start', 'network_unreachable: connect refused'),
    act: (s) => s.page.locator('section.sign-in button.primary').click(),
    words: word('network_unreachable'),
  },
  {
    what: 'a failed switch',
    answers: (s) => s.fail('deduzi_codex_on', 'no_codex_key'),
    act: (s) => switchOf(s, 'codex').click(),
    words: word('no_key_codex'),
  },
  {
    what: 'a switch error of no known code',
    answers: (s) => s.fail('deduzi_codex_on', 'local proxy error: address in use'),
    act: (s) => switchOf(s, 'codex').click(),
    words: (l) => UI_TEXTS.request_failed[l].replace('{error}', 'local proxy error: address in use'),
  },
  {
    what: 'a failed sign-out',
    answers: (s) => s.fail('sign_out', 'server_error'),
    act: async (s) => {
      await s.page.locator('header .ghost-link').click()
      await s.page.locator('header .ghost-link.danger').click()
    },
    words: word('upstream_unavailable'),
  },
  {
    what: 'a name that could not be stored',
    answers: (s) => s.fail('set_display_name', 'timeout'),
    act: async (s) => {
      await s.page.locator('.account-name').click()
      await s.page.locator('.account-name-input').fill('Ada')
      await s.page.locator('.account-name-input').press('Enter')
    },
    words: word('request_timeout'),
  },
  {
    what: 'an avatar too large',
    answers: () => {},
    act: (s) =>
      s.page.locator('input[type="file"]').setInputFiles({ name: 'big.png', mimeType: 'image/png', buffer: Buffer.concat([PNG_1x1, Buffer.alloc(2 * 1024 * 1024)]) }),
    words: word('avatar_error'),
  },
  {
    what: 'an installer this platform lacks',
    world: { claudeInstalled: false },
    answers: (s) => s.on('claude_install_plan', () => ({ supported: false, command: '' })),
    act: (s) => s.page.locator('[data-tool="claude"] .install-cta').click(),
    words: word('install_claude_unsupported'),
  },
  {
    what: 'a failed fix of the shell exports',
    answers: (s) =>
      s
        .on('detect_env_conflicts', (a) => (a.app === 'codex' ? [{ varName: 'OPENAI_BASE_URL', varValue: 'v', sourceType: 'user', sourcePath: '/home/u/.bashrc:3' }] : []))
        .fail('fix_env_conflicts', RAW),
    act: fixFromBanner,
    words: failed('env_conflict_fix_failed', RAW),
  },
  {
    what: 'a failed clean-up of the leftover key',
    answers: (s) => s.on('detect_stale_codex_auth', () => ({ authPath: '/home/u/.codex/auth.json', keySuffix: 'c0dx' })).fail('fix_stale_codex_auth', RAW),
    act: fixFromBanner,
    words: failed('stale_auth_fix_failed', RAW),
  },
  {
    what: 'a repair that could not run',
    answers: (s) => s.on('health_check', () => [PROXY_DOWN]).fail('health_repair', RAW),
    act: fixFromBanner,
    words: failed('health_fix_failed', RAW),
  },
  {
    what: 'a repair that failed for a reason it names by code',
    answers: (s) =>
      s
        .on('health_check', () => [PROXY_DOWN])
        .on('health_repair', () => [{ kind: 'proxy_down', ok: false, detail: 'no gateway URL recorded in state.json', detailCode: 'no_gateway_url', detailArgs: {} }]),
    act: fixFromBanner,
    words: (l) => `${UI_TEXTS.health_fix_failed[l]}: ${UI_TEXTS.health_kind_proxy_down[l]} (${UI_TEXTS.health_repair_no_gateway_url[l]})`,
  },
  {
    what: 'a diagnostic report that could not be collected',
    answers: (s) => s.fail('diagnostic_dump', RAW),
    act: (s) => s.page.locator('.diagnostic-toggle').click(),
    words: failed('copy_diagnostic_failed_collect', RAW),
  },
  {
    what: 'a repair that worked (its success note)',
    answers: (s) => s.on('health_check', () => [PROXY_DOWN]).on('health_repair', () => [{ kind: 'proxy_down', ok: true, detail: 'listening' }]),
    act: fixFromBanner,
    where: (page) => page.locator('.env-conflict-success'),
    words: word('health_fix_success'),
  },
  signInCase('a sign-in the portal let expire', (s) => s.on('login_poll', () => ({ status: 'expired' })), 'sign_in_expired'),
  signInCase(
    'a sign-in whose account has no plan',
    (s) => s.on('login_poll', () => ({ status: 'approved', email: null, vendors: [] })),
    'signed_in_no_plan',
  ),
  signInCase('a sign-in whose polls keep failing', (s) => s.fail('login_poll', 'server_error: 502'), 'sign_in_retrying_server'),
]

const other = (l: Lang): Lang => (l === 'en' ? 'zh' : 'en')

describe('kept texts follow the language', () => {
  it.each(CASES.flatMap((c) => (['en', 'zh'] as const).map((first) => ({ ...c, first }))))(
    '$what, shown first in $first',
    async ({ world: options, answers, act, where = errorBar, words, first }) => {
      const w = world(options)
      answers(w.standIn)
      // the clock stands still: a success note stays, and nothing but the test's steps runs
      const s = await suite.open(w.standIn, { clock: true, locale: first === 'zh' ? 'zh-CN' : 'en-US', storage: { 'orvane-lang': first } })
      await s.page.locator('footer').waitFor()
      await settle(s.page)
      await act(s)
      const shown = where(s.page)
      await expect.poll(() => shown.textContent()).toBe(words(first))
      for (const l of [other(first), first]) {
        await s.page.locator('.lang-toggle').click()
        await expect.poll(() => shown.textContent()).toBe(words(l))
      }
    },
  )
})
