// The backend's records as the commands answer them, keys in the backend's order.
export type Tool = 'codex' | 'claude'

export interface ToolStatus {
  installed: boolean
  active: boolean
  base_url: string | null
  active_since: string | null
}

export interface AppStatus {
  has_key: boolean
  key_suffix: string | null
  keys: { claude: string | null; codex: string | null }
  account_email: string | null
  codex: ToolStatus
  claude: ToolStatus
  drift_recovered_tools: string[]
  // Why a listed tool is off where the cause was not an outside change (a resume at start that failed).
  drift_reasons?: Record<string, string>
}

export interface EffectiveConfig {
  base_url: string
  source: 'remote' | 'cache' | 'baked'
  notice: string | null
  fetched_at: string | null
}

export interface CreditView {
  model_key: string
  total_calls: number
  used_calls: number
  remaining_calls: number
  next_reset_at: number | null
  expires_at: number | null
}

export interface PlanView {
  plan_id: number
  plan_name: string
  period_used_usd: number
  period_total_usd: number
  next_reset_at: number | null
  end_at: number | null
  today_used_usd: number | null
  today_total_usd: number | null
  today_reset_at: number | null
  credits: CreditView[]
  // which key's answer the plan came from, where the backend says so
  vendor?: string | null
}

export interface UsageView {
  token_name: string | null
  total_used_usd: number
  total_granted_usd: number
  unlimited_quota: boolean
  expires_at: number | null
  plans: PlanView[]
}

export interface TestConnectionResult {
  ok: boolean
  status: number | null
  error: string | null
  usage: UsageView | null
}

export interface UsageResult {
  summary: UsageView | null
  live: boolean
  error: string | null
}

// The connection probe the screen keeps: the fields of TestConnectionResult.
export type Probe = TestConnectionResult

export interface InstallPlan {
  supported: boolean
  command: string
}

export interface InstallDonePayload {
  success: boolean
  code: number | null
}

export interface EnvConflict {
  varName: string
  varValue: string
  sourceType: string
  sourcePath: string
}

export interface StaleCodexAuth {
  authPath: string
  keySuffix: string
}

// Who holds the proxy's port: the program and its pid, null where this user cannot see them.
export interface PortHolder {
  address: string
  program: string | null
  pid: number | null
}

export interface HealthIssue {
  kind: string
  detail: string
  fixable: boolean
  // "proxy_foreign" only
  holder?: PortHolder | null
  // a detail of ours as a code and the facts its text is made from; detail is its English
  detailCode?: string
  detailArgs?: Record<string, unknown>
}

export interface RepairResult {
  kind: string
  ok: boolean
  detail: string
  // as for HealthIssue; absent where the detail is the system's own error text
  detailCode?: string
  detailArgs?: Record<string, unknown>
}

// A variable an environment fix left in place: the reason in English and as a code.
export interface EnvKeptLine extends EnvConflict {
  reason: string
  reasonCode?: string
}

export interface EnvFixResult {
  backupPath: string
  timestamp: string
  conflicts: EnvConflict[]
  removed: (EnvConflict & { line: string })[]
  ignored: EnvConflict[]
  kept: EnvKeptLine[]
  // taken out of the files, still in the running session
  sessionStillSet: string[]
  sessionNotice: string | null
  // whether a service manager answered when asked to forget them; null when none was asked
  sessionManagerAnswered?: boolean | null
}
