import { afterEach, describe, expect, it } from 'vitest'
import { driftLines, driftToolNames, envFixLeftovers, healthIssueSource, healthKindLabel, keptReasonText, repairDetailText, repairKinds, sessionNoticeText } from './ProblemBanners'
import { fill, setLanguage, UI_TEXTS } from './texts'

afterEach(() => setLanguage('en'))

describe('banner rules', () => {
  it('repairs the fixable kinds once each, in order of first sight', () => {
    const issue = (kind: string, fixable: boolean) => ({ kind, detail: '', fixable })
    expect(repairKinds([issue('b', true), issue('a', false), issue('c', true), issue('b', true)])).toEqual(['b', 'c'])
    expect(repairKinds([issue('proxy_foreign', false)])).toEqual([])
  })

  it('names the drift tools in list order, anything but codex as Claude Code, in both languages', () => {
    expect(driftToolNames(['claude', 'codex'])).toBe('Claude Code, Codex')
    expect(driftToolNames(['other'])).toBe('Claude Code')
    setLanguage('zh')
    expect(driftToolNames(['codex', 'claude'])).toBe('Codex, Claude Code')
  })

  it('words a tool off for a reason of its own with that reason, the others as reverted outside', () => {
    const reason = 'local proxy error: bind 127.0.0.1:18737: Address already in use'
    const all = () => true
    const cases: [string[], Record<string, string> | undefined, string[]][] = [
      [['codex', 'claude'], undefined, ['Codex, Claude Code had been reverted outside this app, so we turned the switch off to match. Toggle ON again to re-enable.']],
      [['codex'], { codex: reason }, [`Codex could not be switched back on at start, so the switch is off. ${reason}. Toggle ON to try again.`]],
      [
        ['claude', 'codex'],
        { codex: reason, other: 'x' },
        [
          'Claude Code had been reverted outside this app, so we turned the switch off to match. Toggle ON again to re-enable.',
          `Codex could not be switched back on at start, so the switch is off. ${reason}. Toggle ON to try again.`,
        ],
      ],
    ]
    for (const [tools, reasons, lines] of cases) expect(driftLines(tools, reasons, all)).toEqual(lines)
  })

  // A code is worded in the language of the render, and the line asks for the switch only
  // where the screen shows it.
  it.each(['en', 'zh'] as const)('words a resume failure\'s code and asks for a switch only where one shows (%s)', (lang) => {
    setLanguage(lang)
    const t = (k: keyof typeof UI_TEXTS) => UI_TEXTS[k][lang]
    const sep = lang === 'zh' ? '' : ' '
    const failed = (reason: string) => fill(t('drift_resume_failed'), { tool: 'Codex', reason })
    const cases: [string, Record<string, string>, boolean, string][] = [
      ['a known code, switch shown', { codex: 'no_codex_key' }, true, `${failed(t('no_key_codex'))}${sep}${t('drift_resume_again')}`],
      ['a known code, no switch', { codex: 'no_codex_key' }, false, failed(t('no_key_codex'))],
      ['a code with a detail', { codex: 'codex_not_installed:/usr/bin' }, false, failed(t('tool_not_installed') + '.')],
      ['a sentence of the backend', { codex: 'proxy error: bind failed' }, false, failed('proxy error: bind failed.')],
    ]
    for (const [what, reasons, canSwitch, line] of cases) {
      const lines = driftLines(['codex'], reasons, () => canSwitch)
      expect(lines, what).toEqual([line])
      expect(lines[0], what).not.toMatch(/no_codex_key|codex_not_installed/)
    }
    expect(driftLines(['claude'], undefined, () => false)).toEqual([fill(t('drift_recovered_body_no_switch'), { tools: 'Claude Code' })])
    expect(driftLines(['claude'], undefined, () => true)).toEqual([fill(t('drift_recovered_body'), { tools: 'Claude Code' })])
  })

  it('labels the known health kinds and shows any other kind as it is', () => {
    expect(healthKindLabel('proxy_down')).toBe('Local connection not running')
    expect(healthKindLabel('toString')).toBe('toString')
    expect(healthKindLabel('new_kind')).toBe('new_kind')
  })

  it('finds what an environment fix left to the user, and whether it removed anything at all', () => {
    const line = { varName: 'OPENAI_API_KEY', varValue: 'sk', sourceType: 'user', sourcePath: '/h/.profile:4', reason: 'inside a block', reasonCode: 'in_block' }
    const kept = [{ varName: 'OPENAI_API_KEY', sourcePath: '/h/.profile:4', reason: 'inside a block', reasonCode: 'in_block' }]
    const notice = 'the running session still has OPENAI_BASE_URL until you log out and back in (no service manager answered)'
    const session = { stillSet: ['OPENAI_BASE_URL'], managerAnswered: false, notice }
    const cases: [string, unknown, ReturnType<typeof envFixLeftovers>][] = [
      ['all removed', { removed: [line], kept: [], sessionStillSet: [], sessionNotice: null, sessionManagerAnswered: true }, null],
      ['an older answer without the lists', { backupPath: '/b' }, null],
      ['not a record', 'done', null],
      ['some kept', { removed: [line], kept: [line], sessionNotice: null }, { kept, session: null, nothingRemoved: false }],
      ['all kept', { removed: [], kept: [line], sessionNotice: '' }, { kept, session: null, nothingRemoved: true }],
      ['a kept line without a code', { removed: [], kept: [{ ...line, reasonCode: undefined }] },
        { kept: [{ ...kept[0], reasonCode: null }], session: null, nothingRemoved: true }],
      ['session not reached', { removed: [line], kept: [], sessionStillSet: ['OPENAI_BASE_URL'], sessionNotice: notice, sessionManagerAnswered: false },
        { kept: [], session, nothingRemoved: false }],
    ]
    for (const [what, result, want] of cases) expect(envFixLeftovers(result), what).toEqual(want)
  })

  // Each code and fact of the backend in both languages; what the page does not know shows
  // the backend's own text.
  it.each(['en', 'zh'] as const)('words the reasons, the session and the port holder in %s', (lang) => {
    setLanguage(lang)
    const reason = (reasonCode: string | null) => keptReasonText({ reason: 'backend text', reasonCode })
    const want = {
      en: {
        here_document: 'inside a here-document',
        continued_line: 'part of a line continued over several lines',
        continues_list: 'finishes a list or pipeline begun on the line above',
        in_block: 'inside a block (if, case, loop or function)',
        not_simple: 'not a simple NAME=VALUE line',
        syntax_check: "the file does not pass the shell's syntax check",
        read_only: 'the file is read-only',
        unplaced: "its place in the file's shell code could not be told for certain",
        noManager: 'The running session still has OPENAI_BASE_URL, ANTHROPIC_MODEL until you log out and back in (no service manager answered).',
        refused: 'The running session still has OPENAI_BASE_URL until you log out and back in (the service manager refused to drop them).',
        held: '127.0.0.1:18737 — held by python3 (pid 4242)',
        unseen: '127.0.0.1:18737 — held by another program (which one is not visible to this user)',
      },
      zh: {
        here_document: '在 here-document 里',
        continued_line: '属于跨多行续写的一行',
        continues_list: '是上一行未写完的命令列表或管道的后半部分',
        in_block: '在代码块里（if、case、循环或函数）',
        not_simple: '不是简单的 NAME=VALUE 行',
        syntax_check: '文件没有通过 shell 的语法检查',
        read_only: '文件是只读的',
        unplaced: '无法确定它在文件的 shell 代码里所处的位置',
        noManager: '当前登录会话里仍有 OPENAI_BASE_URL, ANTHROPIC_MODEL，注销并重新登录后才会清除（没有服务管理器响应）。',
        refused: '当前登录会话里仍有 OPENAI_BASE_URL，注销并重新登录后才会清除（服务管理器拒绝了清除请求）。',
        held: '127.0.0.1:18737 — 被 python3（pid 4242）占用',
        unseen: '127.0.0.1:18737 — 被其他程序占用（当前用户看不到是哪个程序）',
      },
    }[lang]
    for (const code of ['here_document', 'continued_line', 'continues_list', 'in_block', 'not_simple', 'syntax_check', 'read_only', 'unplaced'] as const)
      expect(reason(code), code).toBe(want[code])
    expect(reason('a_new_code')).toBe('backend text')
    expect(reason(null)).toBe('backend text')
    expect(reason('toString')).toBe('backend text')

    const notice = 'the running session still has X (no service manager answered: Name "org.freedesktop.systemd1" does not exist)'
    expect(sessionNoticeText({ stillSet: ['OPENAI_BASE_URL', 'ANTHROPIC_MODEL'], managerAnswered: false, notice })).toBe(want.noManager)
    expect(sessionNoticeText({ stillSet: ['OPENAI_BASE_URL'], managerAnswered: true, notice })).toBe(want.refused)
    expect(sessionNoticeText({ stillSet: ['OPENAI_BASE_URL'], managerAnswered: null, notice })).toBe(notice)
    expect(sessionNoticeText(null)).toBeNull()

    const detail = '127.0.0.1:18737 — held by python3 (pid 4242)'
    const foreign = (holder: unknown) => healthIssueSource({ kind: 'proxy_foreign', detail, fixable: false, holder } as never)
    expect(foreign({ address: '127.0.0.1:18737', program: 'python3', pid: 4242 })).toBe(want.held)
    expect(foreign({ address: '127.0.0.1:18737', program: null, pid: null })).toBe(want.unseen)
    expect(foreign(undefined)).toBe(detail)
    expect(foreign(null)).toBe(detail)
    expect(healthIssueSource({ kind: 'proxy_down', detail: '127.0.0.1:18737', fixable: true })).toBe('127.0.0.1:18737')
  })

  // Our own details by their codes, in both languages; a detail without a code the page
  // knows, or without the facts its text needs, is the backend's own text.
  it.each(['en', 'zh'] as const)('words the coded health and repair details in %s', (lang) => {
    setLanguage(lang)
    const want = {
      en: {
        processEnv: 'process env: https://local.example/c.json',
        needsAdmin: '/etc/environment:1 — ORVANE_REMOTE_URL=x (administrator rights are needed to change /etc/environment)',
        noGateway: 'no gateway URL recorded in state.json',
        envOnly: 'set in process env only — relaunch without it',
        notRepairable: 'not repairable',
        left: 'backed up to /d/env-backups/b.json; /h/.profile:2 left: inside a block (if, case, loop or function); ' +
          '/h/.bashrc:7 left: backend reason; administrator rights are needed to change /etc/environment, /etc/environment.d/a.conf',
        adminOnly: 'administrator rights are needed to change /etc/environment',
      },
      zh: {
        processEnv: '进程环境变量：https://local.example/c.json',
        needsAdmin: '/etc/environment:1 — ORVANE_REMOTE_URL=x（需要管理员权限才能修改 /etc/environment）',
        noGateway: 'state.json 里没有记录网关地址',
        envOnly: '只在本应用的进程环境变量里设置了 —— 去掉它后重新启动本应用',
        notRepairable: '无法自动修复',
        left: '已备份到 /d/env-backups/b.json; /h/.profile:2 未改动：在代码块里（if、case、循环或函数）; ' +
          '/h/.bashrc:7 未改动：backend reason; 需要管理员权限才能修改 /etc/environment, /etc/environment.d/a.conf',
        adminOnly: '需要管理员权限才能修改 /etc/environment',
      },
    }[lang]
    const issue = (detailCode: unknown, detailArgs: unknown) =>
      healthIssueSource({ kind: 'remote_url_override', detail: 'backend detail', fixable: false, detailCode, detailArgs } as never)
    expect(issue('process_env', { value: 'https://local.example/c.json' })).toBe(want.processEnv)
    expect(issue('needs_admin', { entry: '/etc/environment:1 — ORVANE_REMOTE_URL=x', file: '/etc/environment' })).toBe(want.needsAdmin)
    for (const [code, args] of [['process_env', {}], ['needs_admin', { entry: 'e' }], ['process_env', null], ['a_new_code', {}], ['toString', {}], [undefined, undefined]])
      expect(issue(code, args), String(code)).toBe('backend detail')

    const repair = (detailCode: unknown, detailArgs: unknown = {}) =>
      repairDetailText({ kind: 'remote_url_override', ok: false, detail: 'backend detail', detailCode, detailArgs } as never)
    expect(repair('no_gateway_url')).toBe(want.noGateway)
    expect(repair('process_env_only')).toBe(want.envOnly)
    expect(repair('not_repairable')).toBe(want.notRepairable)
    const kept = [
      { sourcePath: '/h/.profile:2', reason: 'inside a block (if, case, loop or function)', reasonCode: 'in_block' },
      { sourcePath: '/h/.bashrc:7', reason: 'backend reason', reasonCode: 'a_new_reason' },
    ]
    expect(repair('overrides_left', { backupPath: '/d/env-backups/b.json', kept, adminFiles: ['/etc/environment', '/etc/environment.d/a.conf'] })).toBe(want.left)
    expect(repair('overrides_left', { backupPath: '', kept: [], adminFiles: ['/etc/environment'] })).toBe(want.adminOnly)
    expect(repair('overrides_left', { backupPath: '/b', kept: 'x', adminFiles: [] })).toBe('backend detail')
    expect(repair('a_new_code')).toBe('backend detail')
    expect(repair(undefined, undefined)).toBe('backend detail')
  })
})
