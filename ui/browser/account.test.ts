// The account header, sign-in and key entry in chromium against the stand-in shell.
import { describe, expect, it } from 'vitest'
import { UI_TEXTS } from '../src/texts'
import { type Call, keepScreenshot, openScreen, screenSuite, settle, waitForCall } from './harness'
import { BASE_URL, LOGIN_VIEW, PNG_1x1, statusOf, USAGE, world, type WorldOptions } from './world'

const suite = screenSuite()

const en = (k: keyof typeof UI_TEXTS) => UI_TEXTS[k].en
const names = (calls: Call[]) => calls.map((c) => c.cmd)
const NO_KEY: WorldOptions = { codexKey: null, claudeKey: null }

async function start(o: WorldOptions = {}, opts: Parameters<typeof openScreen>[3] = {}) {
  const w = world(o)
  w.standIn
    .on('login_start', () => LOGIN_VIEW)
    .on('login_cancel', () => null)
    .on('plugin:opener|open_url', () => null)
    .on('set_display_name', () => null)
    .on('set_avatar', () => null)
    .on('clear_avatar', () => null)
    .on('sign_out', () => {
      w.set(statusOf(NO_KEY))
      return w.status()
    })
  const s = await suite.open(w.standIn, opts)
  await s.page.locator('footer').waitFor()
  return { ...w, s, page: s.page }
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))

describe('sign-in', () => {
  it('goes from the button through the shown code and the poll to approved keys', async () => {
    const { s, page, standIn, set } = await start(NO_KEY)
    standIn.hold('login_start')
    let polls = 0
    standIn.on('login_poll', () => {
      polls++
      if (polls < 3) return { status: 'pending' }
      set(statusOf({ codexKey: 'k9X2', claudeKey: null }))
      return { status: 'approved', email: 'ada@example.com', vendors: ['codex'] }
    })
    const button = page.getByRole('button', { name: en('sign_in_cta') })
    await button.click()
    // a second click while the start runs opens nothing more
    await expect.poll(() => button.isDisabled()).toBe(true)
    await button.click({ force: true })
    ;(await standIn.nextHeld('login_start')).resolve(LOGIN_VIEW)
    await expect.poll(() => page.locator('.sign-in-code').textContent()).toBe('QX7-42K')
    const opened = (await s.commands()).filter((c) => c.cmd === 'plugin:opener|open_url')
    expect(opened).toEqual([{ cmd: 'plugin:opener|open_url', args: { url: LOGIN_VIEW.connect_url } }])
    expect((await s.commands()).filter((c) => c.cmd === 'login_start')).toEqual([{ cmd: 'login_start', args: { locale: 'en' } }])
    await keepScreenshot(s, 'sign-in-waiting-en-light')
    // the approval may come while the screenshot is taken: the calls are judged from the last
    // poll on, whenever it came
    await page.locator('.switches').waitFor()
    const afterApproval = async () => {
      const calls = await s.commands()
      return calls.slice(names(calls).lastIndexOf('login_poll') + 1)
    }
    await expect.poll(async () => names(await afterApproval())).toEqual(['get_status', 'get_effective_config', 'get_usage', 'test_connection'])
    expect((await afterApproval()).find((c) => c.cmd === 'get_usage')?.args).toEqual({ baseUrl: BASE_URL, forceRefresh: true })
    expect(polls).toBe(3)
  })

  it('ends with the expired text when the portal says so, and polls no more', async () => {
    const { s, page, standIn } = await start(NO_KEY)
    standIn.on('login_poll', () => ({ status: 'expired' }))
    await page.getByRole('button', { name: en('sign_in_cta') }).click()
    await expect.poll(() => page.locator('.sign-in .paste-hint').last().textContent(), { timeout: 20_000 }).toBe(en('sign_in_expired'))
    expect(await page.getByRole('button', { name: en('sign_in_cta') }).count()).toBe(1)
    await sleep(1500)
    expect(names(await s.commands()).filter((c) => c === 'login_poll')).toEqual(['login_poll'])
  })

  // The wait is the portal's interval, but at least a second and never past the deadline
  // (an interval too long for a browser timer would fire at once): the last poll comes
  // before the deadline, and the sign-in ends at the first step after it.
  it.each([
    { what: 'of 1 s', interval: 1, expires_in: 1.5, first: 1_000 },
    { what: 'of 0 s', interval: 0, expires_in: 1.5, first: 1_000 },
    { what: 'too long for a timer', interval: 18446744073709551615, expires_in: 600, first: 600_000 },
  ])('with an interval $what polls first after $first ms and ends at its deadline without another poll', async ({ interval, expires_in, first }) => {
    const { s, page, standIn } = await start(NO_KEY, { clock: true })
    standIn.on('login_start', () => ({ ...LOGIN_VIEW, expires_in, interval })).on('login_poll', () => ({ status: 'pending' }))
    const polls = async () => names(await s.commands()).filter((c) => c === 'login_poll').length
    await page.getByRole('button', { name: en('sign_in_cta') }).click()
    await page.locator('.sign-in-code').waitFor()
    await settle(page)
    await page.clock.runFor(first - 1)
    expect(await polls()).toBe(0)
    await page.clock.runFor(1)
    expect(await polls()).toBe(1)
    // on from there in steps, whenever the page has had the poll's answer
    await expect
      .poll(async () => {
        await page.clock.runFor(500)
        return page.locator('.sign-in').textContent()
      })
      .toContain(en('sign_in_expired'))
    await page.clock.runFor(5_000)
    expect(await polls()).toBe(1)
  })

  it('is cancelled: login_cancel is sent and the poll stops, also when a poll is under way', async () => {
    const { s, page, standIn } = await start(NO_KEY)
    standIn.hold('login_poll')
    await page.getByRole('button', { name: en('sign_in_cta') }).click()
    const inFlight = await standIn.nextHeld('login_poll')
    await page.getByRole('button', { name: en('cancel') }).click()
    await waitForCall(s, 'login_cancel')
    expect(await page.getByRole('button', { name: en('sign_in_cta') }).count()).toBe(1)
    // the late answer changes nothing, and nothing is polled any more
    inFlight.resolve({ status: 'pending' })
    await sleep(2000)
    expect(names(await s.commands()).filter((c) => c === 'login_poll').length).toBe(1)
    expect(await page.locator('.sign-in-code').count()).toBe(0)
  })

  it('an approval that arrives after the card has gone still reloads the status', async () => {
    const { s, page, standIn, set } = await start()
    standIn.hold('login_poll')
    await page.locator('[data-tool="codex"] .toggle-change').click({ force: true })
    await page.getByRole('button', { name: en('sign_in_cta') }).click()
    const poll = await standIn.nextHeld('login_poll')
    await page.locator('.paste-form .cancel-link').click()
    await waitForCall(s, 'login_cancel')
    await s.clearCalls()
    set(statusOf({ codexKey: 'N3w1', claudeKey: 'N3w2' }))
    poll.resolve({ status: 'approved', email: null, vendors: ['claude', 'codex'] })
    await expect.poll(() => page.locator('[data-tool="claude"] .toggle-key').textContent()).toBe('····N3w2')
    expect(names(await s.commands()).slice(0, 2)).toEqual(['get_status', 'get_effective_config'])
  })

  it('shows the retrying text from the third failed poll on and clears it on an answer', async () => {
    const { page, standIn } = await start(NO_KEY)
    let n = 0
    standIn.on('login_poll', () => {
      n++
      if (n <= 3) throw 'server_error:502'
      return { status: 'pending' }
    })
    await page.getByRole('button', { name: en('sign_in_cta') }).click()
    const message = page.locator('.sign-in > .paste-hint').nth(1)
    await expect.poll(() => message.textContent(), { timeout: 20_000 }).toBe(en('sign_in_retrying_server'))
    await expect.poll(() => page.locator('.sign-in > .paste-hint').count(), { timeout: 20_000 }).toBe(1)
  })

  it('an approved sign-in without a plan stays in key entry with its message', async () => {
    const { page, standIn } = await start(NO_KEY)
    standIn.on('login_poll', () => ({ status: 'approved', email: 'ada@example.com', vendors: [] }))
    await page.getByRole('button', { name: en('sign_in_cta') }).click()
    await expect.poll(() => page.locator('.sign-in').textContent(), { timeout: 20_000 }).toContain(en('signed_in_no_plan').slice(0, 30))
    expect(await page.locator('.switches').count()).toBe(0)
  })

  it('opens no address that is not the portal, and survives an opener failure', async () => {
    const { s, page, standIn } = await start(NO_KEY)
    standIn.on('login_start', () => ({ ...LOGIN_VIEW, connect_url: 'file:///etc/passwd' })).on('login_poll', () => ({ status: 'pending' }))
    await page.getByRole('button', { name: en('sign_in_cta') }).click()
    await page.locator('.sign-in-code').waitFor()
    expect(names(await s.commands())).not.toContain('plugin:opener|open_url')
    await page.getByRole('button', { name: en('sign_in_reopen') }).click()
    expect(names(await s.commands())).not.toContain('plugin:opener|open_url')
    await page.getByRole('button', { name: en('cancel') }).click()
    standIn.fail('plugin:opener|open_url', 'no browser').on('login_start', () => LOGIN_VIEW)
    await page.getByRole('button', { name: en('sign_in_cta') }).click()
    await page.locator('.sign-in-code').waitFor()
    await page.getByRole('button', { name: en('sign_in_reopen') }).click()
    await waitForCall(s, 'plugin:opener|open_url', 2)
    expect(await page.getByRole('alert').count()).toBe(0)
    expect(await page.locator('.sign-in-code').textContent()).toBe('QX7-42K')
  })
})

describe('a pasted key', () => {
  it.each(['codex', 'claude'] as const)('is saved as a %s key with the reloads in order', async (vendor) => {
    const { s, page, standIn, set } = await start(NO_KEY)
    standIn.on('validate_and_save_api_key', () => {
      set(statusOf(vendor === 'codex' ? { codexKey: 'AbC1', claudeKey: null } : { codexKey: null, claudeKey: 'AbC1' }))
      return { vendor }
    })
    const input = page.getByPlaceholder('sk-...')
    const confirm = page.getByRole('button', { name: en('save_test') })
    await input.fill('   ')
    expect(await confirm.isDisabled()).toBe(true)
    await input.press('Enter')
    await input.fill('  sk-live-AbC1 ')
    await s.clearCalls()
    await confirm.click()
    await page.locator('.saved-key-notice').waitFor()
    await waitForCall(s, 'test_connection', 2)
    expect(await s.commands()).toEqual([
      { cmd: 'validate_and_save_api_key', args: { baseUrl: BASE_URL, key: 'sk-live-AbC1' } },
      { cmd: 'refresh_remote_config', args: {} },
      { cmd: 'get_status', args: {} },
      { cmd: 'get_effective_config', args: {} },
      { cmd: 'test_connection', args: { baseUrl: BASE_URL } },
      { cmd: 'get_usage', args: { baseUrl: BASE_URL, forceRefresh: true } },
      { cmd: 'test_connection', args: { baseUrl: BASE_URL } },
    ])
    expect(await page.locator('.saved-key-notice').textContent()).toBe(en(vendor === 'codex' ? 'saved_as_codex' : 'saved_as_claude'))
    // the usage panel fills without any further action
    await page.locator('.usage-section').waitFor()
  })

  it('a rejected key shows its text and stays in the field; an unknown vendor has its own text', async () => {
    const { page, standIn } = await start(NO_KEY)
    standIn.fail('validate_and_save_api_key', 'invalid_api_key')
    const input = page.getByPlaceholder('sk-...')
    await input.fill('sk-bad')
    await input.press('Enter')
    await expect.poll(() => page.getByRole('alert').textContent()).toContain(en('paste_invalid_key'))
    expect(await input.inputValue()).toBe('sk-bad')
    standIn.fail('validate_and_save_api_key', 'unrecognized_key')
    await page.getByRole('button', { name: en('save_test') }).click()
    await expect.poll(() => page.getByRole('alert').textContent()).toContain(en('paste_unrecognized_key'))
  })

  it('Change opens the form with a key stored; its cancel closes it and gives up a waiting sign-in', async () => {
    const { s, page, standIn } = await start()
    standIn.on('login_poll', () => ({ status: 'pending' }))
    await page.locator('[data-tool="codex"] .toggle-change').click({ force: true })
    await page.getByPlaceholder('sk-...').waitFor()
    expect(await page.locator('.switches').count()).toBe(0)
    await page.getByRole('button', { name: en('sign_in_cta') }).click()
    await page.locator('.sign-in-code').waitFor()
    await page.getByPlaceholder('sk-...').fill('sk-half')
    await page.locator('.paste-form .cancel-link').click()
    await page.locator('.switches').waitFor()
    await waitForCall(s, 'login_cancel')
    const polls = names(await s.commands()).filter((c) => c === 'login_poll').length
    await sleep(1500)
    expect(names(await s.commands()).filter((c) => c === 'login_poll').length).toBe(polls)
  })
})

describe('the header', () => {
  it('renames with Enter, cancels with Escape, clears with blanks and puts the old name back when saving fails', async () => {
    const { s, page, standIn } = await start()
    standIn.on('get_display_name', () => 'Ada')
    await page.reload()
    await page.locator('footer').waitFor()
    const name = page.locator('.account-name')
    await expect.poll(() => name.textContent()).toBe('Ada')
    await name.click()
    const field = page.getByRole('textbox', { name: en('edit_name') })
    expect(await field.inputValue()).toBe('Ada')
    await field.fill('Grace')
    await field.press('Escape')
    expect(await name.textContent()).toBe('Ada')
    await name.click()
    await field.fill('  Grace Hopper  ')
    await field.press('Enter')
    expect(await name.textContent()).toBe('Grace Hopper')
    // at most 40 characters, emoji counted as one each
    await name.click()
    await field.fill('')
    await field.pressSequentially('🦊'.repeat(41) + 'x')
    expect(Array.from(await field.inputValue())).toEqual(Array(40).fill('🦊'))
    await field.press('Escape')
    await name.click()
    await field.fill('   ')
    await field.press('Enter')
    // no name: the key's ending stands in
    expect(await name.textContent()).toBe('····c0dx')
    const sent = (await s.commands()).filter((c) => c.cmd === 'set_display_name').map((c) => c.args)
    expect(sent).toEqual([{ name: 'Grace Hopper' }, { name: null }])
    standIn.fail('set_display_name', 'io error on /d/preferences.json: Read-only file system (os error 30)')
    await name.click()
    await field.fill('Lin')
    await field.press('Enter')
    await expect.poll(() => page.getByRole('alert').textContent()).toContain('Read-only file system')
    expect(await name.textContent()).toBe('····c0dx')
  })

  it('sets an avatar from a picked PNG, twice the same file, refuses one over 2 MB and removes it', async () => {
    const { s, page } = await start()
    const input = page.locator('input[type=file]')
    await input.setInputFiles({ name: 'me.png', mimeType: 'image/png', buffer: PNG_1x1 })
    await page.locator('.avatar.image img').waitFor()
    await input.setInputFiles({ name: 'me.png', mimeType: 'image/png', buffer: PNG_1x1 })
    await waitForCall(s, 'set_avatar', 2)
    const sent = (await s.commands()).filter((c) => c.cmd === 'set_avatar')
    expect(sent[0].args).toEqual({ bytes: [...PNG_1x1] })
    const big = Buffer.alloc(2 * 1024 * 1024 + 1)
    PNG_1x1.copy(big)
    await input.setInputFiles({ name: 'big.png', mimeType: 'image/png', buffer: big })
    await expect.poll(() => page.getByRole('alert').textContent()).toContain(en('avatar_error'))
    expect((await s.commands()).filter((c) => c.cmd === 'set_avatar').length).toBe(2)
    await page.locator('.avatar-wrap').hover()
    await page.getByRole('button', { name: en('remove_avatar') }).click()
    await waitForCall(s, 'clear_avatar')
    await expect.poll(() => page.locator('.avatar').getAttribute('class')).toBe('avatar filled')
  })

  it('copies the token name with a real click and shows the mark for a moment', async () => {
    const { page, context } = await start({}, { clock: true }).then((r) => ({ ...r, context: r.s.context }))
    await context.grantPermissions(['clipboard-read', 'clipboard-write'])
    const copy = page.getByRole('button', { name: en('copy_key_id') })
    await copy.click()
    await expect.poll(() => copy.getAttribute('class')).toBe('copy-id copied')
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(USAGE.summary!.token_name)
    await page.clock.runFor(1_400)
    expect(await copy.getAttribute('class')).toBe('copy-id copied')
    await page.clock.runFor(100)
    expect(await copy.getAttribute('class')).toBe('copy-id')
  })

  it('signs out on the second click within 4 s; a click after 4 s only arms again', async () => {
    const { s, page } = await start({}, { clock: true })
    const button = page.locator('header .ghost-link')
    await button.click()
    expect(await button.textContent()).toBe(en('sign_out_confirm'))
    expect(await button.getAttribute('class')).toBe('ghost-link danger')
    await page.clock.runFor(4_100)
    expect(await button.textContent()).toBe(en('sign_out'))
    await button.click()
    await page.clock.runFor(3_000)
    await s.clearCalls()
    await button.click()
    await page.getByRole('button', { name: en('sign_in_cta') }).waitFor()
    expect(names(await s.commands())).toEqual(['sign_out', 'get_status', 'get_effective_config'])
    expect(await page.locator('.usage-section').count()).toBe(0)
    expect(await page.locator('.account-name').textContent()).toBe(en('key_placeholder'))
  })

  it('forgets the saved-key notice at sign-out', async () => {
    const { page, standIn, set } = await start(NO_KEY)
    standIn.on('validate_and_save_api_key', () => {
      set(statusOf({ codexKey: 'AbC1', claudeKey: null }))
      return { vendor: 'codex' }
    })
    await page.getByPlaceholder('sk-...').fill('sk-AbC1')
    await page.getByRole('button', { name: en('save_test') }).click()
    await page.locator('.saved-key-notice').waitFor()
    const out = page.locator('header .ghost-link')
    await out.click()
    await out.click()
    await page.getByRole('button', { name: en('sign_in_cta') }).waitFor()
    standIn.on('login_poll', () => {
      set(statusOf({ codexKey: 'Zz99', claudeKey: null }))
      return { status: 'approved', email: null, vendors: ['codex'] }
    })
    await page.getByRole('button', { name: en('sign_in_cta') }).click()
    await page.locator('.switches').waitFor()
    expect(await page.locator('.saved-key-notice').count()).toBe(0)
  })
})
