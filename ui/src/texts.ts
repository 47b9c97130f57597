// Every text of the interface in English and Chinese, the page-wide language, and the
// translation of a command's error string by its code.
import { useEffect, useState } from 'react'
import { type Lang, PORTAL_SITE_NAME } from './portal'
import { readStored, writeStored } from './storage'

export type { Lang }

const SITE = PORTAL_SITE_NAME

export const UI_TEXTS = {
  app_name: { en: 'Orvane', zh: 'Orvane' },
  key_placeholder: { en: 'Not signed in', zh: '未登录' },
  change_key: { en: 'Change', zh: '更换' },
  sign_out: { en: 'Sign out', zh: '登出' },
  sign_out_confirm: { en: 'Confirm sign out', zh: '确认登出' },
  signing_out: { en: 'Signing out…', zh: '正在登出…' },
  sign_out_hint: { en: 'Forget your key and turn off any active switch', zh: '忘记你的 key,并关闭已开启的开关' },
  edit_name: { en: 'Click to rename', zh: '点击改昵称' },
  name_placeholder: { en: 'Your name', zh: '你的名字' },
  change_avatar: { en: 'Click to upload a PNG avatar', zh: '点击上传 PNG 头像' },
  remove_avatar: { en: 'Remove avatar', zh: '移除头像' },
  avatar_error: { en: 'Could not load avatar (must be a PNG under 2 MB)', zh: '头像无法加载（必须是 2 MB 以内的 PNG）' },
  copy_key_id: { en: 'Copy token name (for support)', zh: '复制 token 名称（联系支持时用）' },
  copied: { en: 'Copied', zh: '已复制' },
  cancel: { en: 'Cancel', zh: '取消' },
  usage_period: { en: 'This period', zh: '本期' },
  usage_today: { en: 'Today', zh: '今日' },
  usage_total: { en: 'Total used', zh: '累计用量' },
  usage_unlimited: { en: 'Unlimited', zh: '不限额度' },
  plan_expiry_line: { en: 'Plan ends {date}', zh: '套餐 {date} 到期' },
  next_reset_line: { en: 'Resets {date}', zh: '{date} 重置' },
  daily_cap_reset_in: { en: 'Daily cap resets in {duration}', zh: '日额度 {duration} 后重置' },
  daily_cap_reset_soon: { en: 'Daily cap resetting now', zh: '日额度正在刷新' },
  credits_line: { en: '{used} / {total} · {left} left', zh: '{used} / {total} · 剩 {left} 次' },
  credit_reset_line: { en: '{model} credits reset {date}', zh: '{model} 张数 {date} 重置' },
  credit_expiry_line: { en: '{model} credits end {date}', zh: '{model} 张数 {date} 到期' },
  plan_exhausted: { en: 'Used up', zh: '已用完' },
  plan_exhausted_resets: { en: 'Used up · resets {date}', zh: '已用完 · {date} 重置' },
  plan_exhausted_ends: { en: 'Used up · ends {date}', zh: '已用完 · {date} 到期' },
  plan_credits_left: { en: '{left} left', zh: '剩 {left} 次' },
  plan_expand: { en: 'Expand', zh: '展开' },
  plan_collapse: { en: 'Collapse', zh: '收起' },
  plans_all_expired: { en: 'Your plans have expired', zh: '你的套餐已到期' },
  plan_label_fallback: { en: 'Plan #{id}', zh: '套餐 #{id}' },
  refresh_usage: { en: 'Refresh usage', zh: '刷新用量' },
  plan_list_label: { en: 'Plans', zh: '套餐' },
  paste_heading: { en: 'Paste your API key', zh: '粘贴你的 API key' },
  sign_in_heading: { en: 'Sign in to Orvane', zh: '登录Orvane' },
  sign_in_hint: {
    en: `Sign in on ${SITE} and your Claude and Codex keys are set up here automatically.`,
    zh: '在网页上登录Orvane账号，你的 Claude 和 Codex key 会自动配置到这里。',
  },
  sign_in_cta: { en: 'Sign in with your browser', zh: '在浏览器中登录' },
  sign_in_waiting: { en: 'Approve in your browser', zh: '请在浏览器中确认' },
  sign_in_code_hint: {
    en: 'Check that the page shows this same code, then click Connect.',
    zh: '确认网页上显示的是同一个核对码，然后点击「允许连接」。',
  },
  sign_in_reopen: { en: 'Open the page again', zh: '重新打开网页' },
  sign_in_expired: { en: 'That sign-in expired. Start again.', zh: '这次登录已过期，请重新开始。' },
  sign_in_retrying_server: {
    en: "The site can't fetch your keys right now. Retrying…",
    zh: '网站暂时取不到 key，正在重试…',
  },
  sign_in_retrying_network: { en: `Can't reach ${SITE}. Retrying…`, zh: `连不上 ${SITE}，正在重试…` },
  signed_in_no_plan: {
    en: `Signed in, but this account has no plan yet. Buy one on ${SITE}, then sign in again.`,
    zh: `已登录，但这个账号还没有套餐。去 ${SITE} 购买后，再登录一次。`,
  },
  paste_heading_or: { en: 'Or paste an API key', zh: '或者粘贴 API key' },
  paste_vendor_hint: {
    en: 'Claude and Codex each have their own key. Paste either one and it goes to the right tool.',
    zh: 'Claude 和 Codex 各有一把 key。粘贴哪一把都行，会自动对应到相应的工具。',
  },
  paste_unrecognized_key: {
    en: "This key isn't a Claude or Codex key from Orvane. Copy the key from your Orvane dashboard.",
    zh: '这把 key 不是Orvane的 Claude 或 Codex key，请从我的账户里复制。',
  },
  saved_as_claude: { en: 'Saved as your Claude key.', zh: '已存为你的 Claude key。' },
  saved_as_codex: { en: 'Saved as your Codex key.', zh: '已存为你的 Codex key。' },
  add_key_cta: { en: 'Add key', zh: '添加 key' },
  no_key_claude: {
    en: 'No Claude key yet. Buy a Claude plan, then paste its key.',
    zh: '还没有 Claude 的 key。购买 Claude 套餐后，把 key 粘贴进来。',
  },
  no_key_codex: {
    en: 'No Codex key yet. Buy a Codex plan, then paste its key.',
    zh: '还没有 Codex 的 key。购买 Codex 套餐后，把 key 粘贴进来。',
  },
  save_test: { en: 'Confirm', zh: '确认' },
  testing: { en: 'Testing…', zh: '测试中…' },
  connection_failed: { en: 'connection test failed', zh: '连接测试失败' },
  paste_invalid_key: { en: 'API key is invalid or has been reset. Paste it again.', zh: 'API key 无效或已被重置，请重新粘贴' },
  paste_signed_out: { en: 'You signed out while the key was being checked; it was not saved.', zh: '检查 API key 时已退出登录，该 key 未保存' },
  upstream_unavailable: {
    en: 'Service temporarily unavailable. Please try again shortly.',
    zh: '服务暂时不可用，请稍后重试',
  },
  rate_limited: { en: 'Too many requests. Slow down and try again in a moment.', zh: '请求太频繁了，稍等一下再试' },
  request_timeout: { en: 'The server took too long to respond. Try again shortly.', zh: '服务端响应超时，请稍后重试' },
  network_unreachable: { en: "Can't reach the server. Check your network or VPN.", zh: '连不上服务端，请检查网络或 VPN' },
  data_folder_busy: {
    en: 'Another copy of Orvane is busy with the same data folder. Try again when it has finished.',
    zh: '另一个 Orvane 正在使用同一个数据文件夹，请等它完成后再试。',
  },
  bad_response: {
    en: 'The server returned an unexpected response. Try again shortly.',
    zh: '服务端返回了异常响应，请稍后重试',
  },
  retry: { en: 'Retry', zh: '重试' },
  expires_line: { en: 'Expires {date}', zh: '{date} 到期' },
  deduzi_on: { en: 'Radazo ON', zh: '开启' },
  deduzi_off: { en: 'Radazo OFF', zh: '关闭' },
  switching: { en: 'Switching…', zh: '切换中…' },
  tool_codex: { en: 'Codex', zh: 'Codex' },
  tool_claude_code: { en: 'Claude Code', zh: 'Claude Code' },
  tool_not_installed: {
    en: 'Not installed — install the CLI to enable this toggle',
    zh: '未安装 — 装好 CLI 后才能开启',
  },
  install_claude_cta: { en: 'Install', zh: '安装' },
  install_claude_busy: { en: 'Installing…', zh: '正在安装…' },
  install_claude_heading: { en: 'Install Claude Code', zh: '安装 Claude Code' },
  install_claude_blurb: {
    en: "Runs the official installer — no Node.js, no admin rights. We'll show you the command first.",
    zh: '运行官方安装脚本——无需 Node.js、无需管理员权限。先给你看将执行的命令。',
  },
  install_claude_confirm: { en: 'Run installer', zh: '运行安装' },
  install_claude_running: { en: 'Installing Claude Code…', zh: '正在安装 Claude Code…' },
  install_claude_failed: {
    en: 'Install failed. You can retry, or install from a terminal.',
    zh: '安装失败。可以重试，或在终端里手动安装。',
  },
  install_claude_region_blocked: {
    en: "Claude's installer is region-restricted on this network. Connect a proxy/VPN and retry.",
    zh: 'Claude 安装源在当前网络被地区限制拦截。请先连上代理 / VPN 再重试。',
  },
  // Our own addition: the end of an installer's line too long to show.
  install_log_cut: { en: ' … ({count} more characters)', zh: ' …（另有 {count} 个字符未显示）' },
  install_claude_unsupported: {
    en: "One-click install isn't available on this platform yet.",
    zh: '当前平台暂不支持一键安装。',
  },
  restart_codex: {
    en: 'Restart Codex CLI / Desktop / VS Code for the change to take effect.',
    zh: '请重启 Codex CLI / Desktop / VS Code 让切换生效。',
  },
  restart_claude_code: { en: 'Restart Claude Code for the change to take effect.', zh: '请重启 Claude Code 让切换生效。' },
  drift_recovered_title: { en: 'Radazo auto-recovered', zh: '开关已自动恢复' },
  drift_recovered_body: {
    en: '{tools} had been reverted outside this app, so we turned the switch off to match. Toggle ON again to re-enable.',
    zh: '{tools} 的配置在 app 外被改回了原样，开关已自动关闭以保持一致。如要继续使用，请重新打开。',
  },
  drift_recovered_dismiss: { en: 'Got it', zh: '知道了' },
  // Our own addition: the drift texts without an instruction, for a screen that shows no
  // switch to follow it with, and the resume's reason as a worded sentence of its own.
  drift_recovered_body_no_switch: {
    en: '{tools} had been reverted outside this app, so we turned the switch off to match.',
    zh: '{tools} 的配置在 app 外被改回了原样，开关已自动关闭以保持一致。',
  },
  drift_resume_failed: {
    en: '{tool} could not be switched back on at start, so the switch is off. {reason}',
    zh: '{tool} 启动时未能重新打开，开关已关闭。{reason}',
  },
  drift_resume_again: { en: 'Toggle ON to try again.', zh: '可重新打开再试。' },
  loading: { en: 'Loading…', zh: '加载中…' },
  // Our own addition: the loading view's heading once loading failed.
  loading_failed: { en: 'Could not load', zh: '加载失败' },
  // Our own addition: the loading view's failure, followed by the backend's own text.
  status_load_failed: { en: "Could not read this app's saved state", zh: '无法读取本应用保存的状态' },
  help_link: { en: 'Help & guides', zh: '帮助与指南' },
  copy_diagnostic: { en: 'View diagnostic info (for support)', zh: '查看诊断信息（联系支持时用）' },
  diagnostic_panel_title: { en: 'Diagnostic info', zh: '诊断信息' },
  copy_diagnostic_action: { en: 'Copy', zh: '复制' },
  close: { en: 'Close', zh: '关闭' },
  copy_diagnostic_failed_collect: { en: 'Could not collect diagnostic info', zh: '诊断信息收集失败' },
  env_conflict_title: { en: 'Shell environment will override the switch', zh: 'Shell 环境变量会覆盖切换' },
  env_conflict_summary: {
    en: 'Found {count} shell export(s) that take precedence over your settings file.',
    zh: '在 shell 配置里发现 {count} 条 export 会优先于本应用写入的配置生效。',
  },
  env_conflict_fix_btn: { en: 'Remove from shell config', zh: '一键修复' },
  env_conflict_fixing: { en: 'Removing…', zh: '正在移除…' },
  env_conflict_dismiss: { en: 'Later', zh: '稍后' },
  env_conflict_caveat: {
    en: 'Safe to remove — each entry is backed up to env-backups/ before deletion, so you can restore later if needed. After fixing, open a new terminal for the switch to take effect.',
    zh: `操作可逆：删除前会自动备份到 env-backups/，如需恢复可参考 ${SITE} 上的指南。一键修复后，terminal 新开窗口即可生效。`,
  },
  env_conflict_fix_success: {
    en: 'Removed. Open a new terminal so the switch takes effect.',
    zh: '已修复，新开 terminal 即可生效。',
  },
  env_fix_left_title: { en: 'Some exports need your hand', zh: '有些 export 需要你手动处理' },
  env_fix_kept_summary: {
    en: 'These lines were left in place: no automatic edit could keep the file right. Remove them yourself, then open a new terminal.',
    zh: '以下几行未被修改：自动修改无法保证文件正确。请手动删除，然后新开 terminal。',
  },
  env_conflict_fix_failed: { en: 'Could not remove shell exports', zh: '修复失败' },
  env_conflict_guide_link: { en: 'View recovery guide', zh: '查看恢复指南' },
  stale_auth_title: { en: 'Leftover key in Codex config', zh: 'Codex 配置里有残留的 key' },
  stale_auth_summary: {
    en: 'Codex is off, but ~/.codex/auth.json still holds your Orvane gateway key. It was likely left by cc-switch or an older build. Used outside Orvane, Codex would send it to the wrong service and fail.',
    zh: 'Codex 已关闭,但 ~/.codex/auth.json 里仍留着你的 Orvane 网关 key,多半是 cc-switch 或旧版本留下的。在 Orvane 之外直接用 Codex 时,它会被发往错误的服务而失败。',
  },
  stale_auth_caveat: {
    en: 'Safe — auth.json is backed up to auth-backups/ first. The leftover key is removed; if no other login remains, the file is cleared so Codex shows a clean signed-out state. Your ChatGPT login is untouched.',
    zh: '操作可逆:清理前先把 auth.json 备份到 auth-backups/。会删掉这个残留 key;若没有其他登录信息,则清空该文件,让 Codex 回到正常的未登录状态。不影响你的 ChatGPT 登录。',
  },
  stale_auth_fix_btn: { en: 'Back up & remove key', zh: '备份并清理' },
  stale_auth_fixing: { en: 'Cleaning up…', zh: '正在清理…' },
  stale_auth_fix_success: {
    en: 'Removed. The leftover key is gone; auth.json was backed up first.',
    zh: '已清理。残留 key 已删除,auth.json 已先备份。',
  },
  stale_auth_fix_failed: { en: 'Could not clean up auth.json', zh: '清理失败' },
  // Our own addition: the fix answered that it removed nothing, yet the key is still found.
  stale_auth_fix_nothing: {
    en: 'Nothing was removed: auth.json still holds the leftover key.',
    zh: '没有删除任何内容：auth.json 里仍留着这个残留 key。',
  },
  health_title: { en: 'Connection config problem', zh: '连接配置有问题' },
  health_summary: {
    en: 'Found {count} problem(s) that stop requests from reaching Orvane. The switch may still look ON while nothing gets through.',
    zh: '发现 {count} 个会导致请求到不了 Orvane 的问题。这种情况下开关看着是「开」的,但实际什么都发不出去。',
  },
  health_caveat: {
    en: 'Safe to repair — anything deleted is backed up first, and the gateway address is re-fetched automatically.',
    zh: '修复是安全的:删除前都会先备份,网关地址会自动重新获取。',
  },
  health_caveat_manual: {
    en: "Some of these can't be repaired automatically — the details above say what to do. The rest will be fixed, with a backup taken first.",
    zh: '其中有些无法自动修复,上面的详情说明了该怎么做。其余的会自动修复,并先做备份。',
  },
  health_fix_btn: { en: 'Repair', zh: '修复' },
  health_fixing: { en: 'Repairing…', zh: '正在修复…' },
  health_fix_success: { en: 'Repaired. Try your request again.', zh: '已修复,再试一次吧。' },
  health_fix_failed: { en: 'Could not repair', zh: '修复失败' },
  health_kind_proxy_down: { en: 'Local connection not running', zh: '本地连接未运行' },
  health_kind_proxy_foreign: {
    en: 'Another program took our port — quit it, then toggle Codex off and on',
    zh: '端口被其他程序占用 —— 请先退出它,再把 Codex 关掉重开',
  },
  health_kind_remote_url_override: {
    en: 'Server address overridden by a developer setting',
    zh: '服务器地址被开发用设置覆盖',
  },
  health_kind_untrusted_cached_base_url: {
    en: 'Saved server address is not a Orvane address',
    zh: '本地保存的服务器地址不是 Orvane 的地址',
  },
  health_kind_recovery_record_left: {
    en: 'A copy kept while a file was rewritten could not be put back or checked',
    zh: '改写文件时保留的副本无法恢复或核对',
  },
  // Our own addition: what the backend reports as codes and data, worded here. Why an
  // environment fix kept a line (by its reasonCode), the running session it could not
  // reach ({names}), and who holds the proxy's port.
  env_kept_here_document: { en: 'inside a here-document', zh: '在 here-document 里' },
  env_kept_continued_line: { en: 'part of a line continued over several lines', zh: '属于跨多行续写的一行' },
  env_kept_continues_list: {
    en: 'finishes a list or pipeline begun on the line above',
    zh: '是上一行未写完的命令列表或管道的后半部分',
  },
  env_kept_in_block: { en: 'inside a block (if, case, loop or function)', zh: '在代码块里（if、case、循环或函数）' },
  env_kept_not_simple: { en: 'not a simple NAME=VALUE line', zh: '不是简单的 NAME=VALUE 行' },
  env_kept_syntax_check: { en: "the file does not pass the shell's syntax check", zh: '文件没有通过 shell 的语法检查' },
  env_kept_read_only: { en: 'the file is read-only', zh: '文件是只读的' },
  env_kept_unplaced: {
    en: "its place in the file's shell code could not be told for certain",
    zh: '无法确定它在文件的 shell 代码里所处的位置',
  },
  env_session_no_manager: {
    en: 'The running session still has {names} until you log out and back in (no service manager answered).',
    zh: '当前登录会话里仍有 {names}，注销并重新登录后才会清除（没有服务管理器响应）。',
  },
  env_session_refused: {
    en: 'The running session still has {names} until you log out and back in (the service manager refused to drop them).',
    zh: '当前登录会话里仍有 {names}，注销并重新登录后才会清除（服务管理器拒绝了清除请求）。',
  },
  health_port_held_by: { en: '{address} — held by {program} (pid {pid})', zh: '{address} — 被 {program}（pid {pid}）占用' },
  health_port_held_unseen: {
    en: '{address} — held by another program (which one is not visible to this user)',
    zh: '{address} — 被其他程序占用（当前用户看不到是哪个程序）',
  },
  // Our own addition: the health details and failed repairs the backend sends by their
  // detailCode, filled from its detailArgs.
  health_detail_process_env: { en: 'process env: {value}', zh: '进程环境变量：{value}' },
  health_detail_needs_admin: {
    en: '{entry} (administrator rights are needed to change {file})',
    zh: '{entry}（需要管理员权限才能修改 {file}）',
  },
  health_repair_no_gateway_url: { en: 'no gateway URL recorded in state.json', zh: 'state.json 里没有记录网关地址' },
  health_repair_process_env_only: {
    en: 'set in process env only — relaunch without it',
    zh: '只在本应用的进程环境变量里设置了 —— 去掉它后重新启动本应用',
  },
  health_repair_not_repairable: { en: 'not repairable', zh: '无法自动修复' },
  health_repair_backup: { en: 'backed up to {path}', zh: '已备份到 {path}' },
  health_repair_line_left: { en: '{source} left: {reason}', zh: '{source} 未改动：{reason}' },
  health_repair_needs_admin: { en: 'administrator rights are needed to change {files}', zh: '需要管理员权限才能修改 {files}' },
  update_available: { en: 'New version available', zh: '有新版本' },
  install_and_restart: { en: 'Install & Restart', zh: '安装并重启' },
  updating: { en: 'Updating…', zh: '正在更新…' },
  // Our own addition: the proxy's port taken by another program, as a switch-on's error and
  // as a reason; the footer's theme and language buttons, and the error bar's close, as
  // screen readers and tooltips say them.
  proxy_port_taken: { en: 'Port {port} on this computer is in use by another program.', zh: '本机端口 {port} 已被其他程序占用。' },
  proxy_port_taken_switch: {
    en: 'Could not switch on: port {port} on this computer is in use by another program. Quit that program, then switch on again.',
    zh: '未能打开开关：本机端口 {port} 已被其他程序占用。请先退出该程序，再重新打开开关。',
  },
  theme_label_system: { en: 'Theme: system', zh: '主题：跟随系统' },
  theme_label_light: { en: 'Theme: light', zh: '主题：浅色' },
  theme_label_dark: { en: 'Theme: dark', zh: '主题：深色' },
  theme_title_system: { en: 'Theme: follow system (click for light)', zh: '主题：跟随系统（点击换成浅色）' },
  theme_title_light: { en: 'Theme: light (click for dark)', zh: '主题：浅色（点击换成深色）' },
  theme_title_dark: { en: 'Theme: dark (click for system)', zh: '主题：深色（点击换成跟随系统）' },
  language_toggle: { en: 'Toggle language', zh: '切换语言' },
  dismiss: { en: 'dismiss', zh: '关闭' },
  // Our own addition: an error whose code no row knows, shown with its text.
  request_failed: { en: 'Something went wrong: {error}', zh: '操作失败：{error}' },
} as const satisfies Record<string, { en: string; zh: string }>

export type TextKey = keyof typeof UI_TEXTS

const LANG_KEY = 'orvane-lang'

export function loadLanguage(): Lang {
  const stored = readStored(LANG_KEY)
  if (stored === 'en' || stored === 'zh') return stored
  const tag = (typeof navigator === 'undefined' ? 'en' : navigator.language || 'en').toLowerCase()
  return tag.startsWith('zh') ? 'zh' : 'en'
}

// The document says which language it shows, so the engine takes Chinese fonts and glyph
// forms for Chinese text.
export const DOCUMENT_LANG: Record<Lang, string> = { en: 'en', zh: 'zh-CN' }

function markDocument(lang: Lang): void {
  if (typeof document !== 'undefined') document.documentElement.lang = DOCUMENT_LANG[lang]
}

let currentLanguage: Lang = loadLanguage()
markDocument(currentLanguage)
const languageListeners = new Set<() => void>()

export function getLanguage(): Lang {
  return currentLanguage
}

export function translate(key: TextKey): string {
  return UI_TEXTS[key][currentLanguage]
}

// Replaces the first occurrence of each {name} with its value.
export function fill(text: string, values: Record<string, string | number>): string {
  let out = text
  for (const [name, value] of Object.entries(values)) out = out.replace(`{${name}}`, () => String(value))
  return out
}

export function setLanguage(lang: Lang): void {
  if (lang === currentLanguage) return
  currentLanguage = lang
  markDocument(lang)
  writeStored(LANG_KEY, lang)
  for (const l of [...languageListeners]) l()
}

export function useLanguage(): [Lang, (lang: Lang) => void] {
  const [, setTick] = useState(0)
  useEffect(() => {
    const rerender = () => setTick((n) => n + 1)
    languageListeners.add(rerender)
    return () => {
      languageListeners.delete(rerender)
    }
  }, [])
  return [currentLanguage, setLanguage]
}

const ERROR_TEXTS = new Map<string, TextKey>(Object.entries({
  invalid_api_key: 'paste_invalid_key',
  unrecognized_key: 'paste_unrecognized_key',
  signed_out: 'paste_signed_out',
  no_codex_key: 'no_key_codex',
  no_claude_key: 'no_key_claude',
  codex_not_installed: 'tool_not_installed',
  claude_not_installed: 'tool_not_installed',
  rate_limited: 'rate_limited',
  server_error: 'upstream_unavailable',
  timeout: 'request_timeout',
  network_unreachable: 'network_unreachable',
  data_folder_busy: 'data_folder_busy',
  bad_response: 'bad_response',
} satisfies Record<string, TextKey>))

const RETRYABLE = new Set(['rate_limited', 'server_error', 'timeout', 'network_unreachable', 'bad_response'])

export function errorCode(error: string): string {
  const colon = error.indexOf(':')
  return colon < 0 ? error : error.slice(0, colon)
}

// A known code gives its text (its detail is never shown); an unknown one the generic
// failure text with the whole string, so the user sees what went wrong.
// The port of a proxy start that found its port taken ("... cannot bind 127.0.0.1:18737:
// Address already in use (os error 98)"), by the system's error number, whatever its words.
export function takenPort(error: string): string | null {
  const m = /cannot bind 127\.0\.0\.1:(\d+): .*\(os error 98\)/.exec(error)
  return m ? m[1] : null
}

export function translateError(error: string): string {
  const port = takenPort(error)
  if (port) return fill(translate('proxy_port_taken_switch'), { port })
  const key = ERROR_TEXTS.get(errorCode(error))
  if (key) return translate(key)
  console.warn('translateError: unrecognised error code:', error)
  if (error.trim() === '') return translate('connection_failed')
  return fill(translate('request_failed'), { error })
}

// An error string whose code has a text, in the current language; any other as it came
// (the backend's own sentence, or a system error's text).
export function wordCode(error: string): string {
  const port = takenPort(error)
  if (port) return fill(translate('proxy_port_taken'), { port })
  const key = ERROR_TEXTS.get(errorCode(error))
  return key ? translate(key) : error
}

export function isRetryableError(error: string): boolean {
  return RETRYABLE.has(errorCode(error))
}
