// The status object of get_status, with its keys in the backend's order.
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
}

export function describeTool(t: ToolStatus): string {
  if (!t.installed) return 'not installed'
  return t.active ? 'on' : 'off'
}
