// A stand-in backend for the page: a status that the switch commands really change, and
// the answers of every start-up command.
import type { AppStatus, EffectiveConfig, ToolStatus, UsageResult } from '../src/records'
import { StandIn } from './harness'

export const BASE_URL = 'https://gw.orvane.test'

export const CONFIG: EffectiveConfig = { base_url: BASE_URL, source: 'remote', notice: null, fetched_at: '2026-12-16T09:00:00Z' }

export const INSTALL_COMMAND = 'curl -fsSL https://claude.example/install.sh | bash'

const tool = (installed: boolean, active = false): ToolStatus => ({
  installed,
  active,
  base_url: active ? BASE_URL : null,
  active_since: active ? '2026-12-16T09:00:00Z' : null,
})

export interface WorldOptions {
  hasKey?: boolean
  codexKey?: string | null
  claudeKey?: string | null
  codexInstalled?: boolean
  claudeInstalled?: boolean
  codexOn?: boolean
  claudeOn?: boolean
}

export function statusOf(o: WorldOptions): AppStatus {
  const codexKey = o.codexKey === undefined ? 'c0dx' : o.codexKey
  const claudeKey = o.claudeKey === undefined ? 'c1au' : o.claudeKey
  const hasKey = o.hasKey ?? (codexKey !== null || claudeKey !== null)
  return {
    has_key: hasKey,
    key_suffix: hasKey ? (codexKey ?? claudeKey) : null,
    keys: { claude: hasKey ? claudeKey : null, codex: hasKey ? codexKey : null },
    account_email: null,
    codex: tool(o.codexInstalled ?? true, o.codexOn ?? false),
    claude: tool(o.claudeInstalled ?? true, o.claudeOn ?? false),
    drift_recovered_tools: [],
  }
}

export const USAGE: UsageResult = {
  summary: { token_name: 'desk-1', total_used_usd: 1.5, total_granted_usd: 10, unlimited_quota: false, expires_at: null, plans: [] },
  live: true,
  error: null,
}

// The stand-in with a status the switch commands change, as the backend does.
export function world(o: WorldOptions = {}): { standIn: StandIn; status: () => AppStatus; set: (next: AppStatus) => void } {
  let status = statusOf(o)
  const s = new StandIn()
  const switchTo = (which: 'codex' | 'claude', on: boolean) => () => {
    status = { ...status, [which]: { ...tool(status[which].installed, on) } }
    return status
  }
  s.on('app_version', () => '2.0.2')
    .on('get_status', () => status)
    .on('get_effective_config', () => CONFIG)
    .on('refresh_remote_config', () => CONFIG)
    .on('get_display_name', () => null)
    .on('get_avatar', () => null)
    .on('set_window_appearance', () => null)
    .on('detect_env_conflicts', () => [])
    .on('detect_stale_codex_auth', () => null)
    .on('health_check', () => [])
    .on('test_connection', () => ({ ok: true, status: 200, error: null, usage: null }))
    .on('get_usage', () => USAGE)
    .on('deduzi_codex_on', switchTo('codex', true))
    .on('deduzi_codex_off', switchTo('codex', false))
    .on('deduzi_claude_on', switchTo('claude', true))
    .on('deduzi_claude_off', switchTo('claude', false))
    .on('claude_install_plan', () => ({ supported: true, command: INSTALL_COMMAND }))
    .on('install_claude_code', () => null)
    .on('plugin:updater|check', () => null)
    .on('plugin:event|listen', (a) => a.handler)
    .on('plugin:event|unlisten', () => null)
  return {
    standIn: s,
    status: () => status,
    set: (next) => {
      status = next
    },
  }
}


export const PORTAL = 'https://portal.orvane.app'

export const LOGIN_VIEW = {
  user_code: 'QX7-42K',
  connect_url: `${PORTAL}/en/connect?login=l-1&code=QX7-42K`,
  expires_in: 600,
  interval: 1,
}

// A real 1×1 PNG.
export const PNG_1x1 = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==',
  'base64',
)

export const DAY = 86_400
