// The problem banners (environment, stale key, health, drift) with their success notes.
import type { AppStatus, EnvConflict, HealthIssue, StaleCodexAuth } from './records'

export interface ProblemBannersProps {
  status: AppStatus
  envConflicts: EnvConflict[]
  staleAuth: StaleCodexAuth | null
  healthIssues: HealthIssue[]
}

export function ProblemBanners(_props: ProblemBannersProps) {
  return null
}
