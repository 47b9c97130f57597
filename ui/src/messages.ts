// A message the page keeps to show later (the error bar's text): kept as what it says, a
// text of the table or a command's error string with its facts, and worded at each render,
// so that it follows the language the page shows.
import { healthKindLabel, repairDetailText } from './ProblemBanners'
import type { RepairResult, Tool } from './records'
import { type TextKey, translate, translateError, wordCode } from './texts'

// What an error is about, so that a newer state that answers it takes the bar away: the
// stored keys, one tool's switch, the status read, the display name.
export type Topic = 'keys' | Tool | 'status' | 'name'

export type Message = (
  // a text of the table
  | { kind: 'text'; key: TextKey }
  // a command's error string, worded by its code
  | { kind: 'error'; error: string }
  // the backend's own text, shown as it came
  | { kind: 'raw'; text: string }
  // a caption of the table, then the error string as it came
  | { kind: 'failed'; key: TextKey; error: string }
  // the repairs that failed, each with its reason
  | { kind: 'repair_failed'; results: RepairResult[] }
) & { topic?: Topic }

export const textMessage = (key: TextKey): Message => ({ kind: 'text', key })
export const errorMessage = (e: unknown): Message => ({ kind: 'error', error: String(e) })
export const rawMessage = (e: unknown): Message => ({ kind: 'raw', text: String(e) })
export const failedMessage = (key: TextKey, e: unknown): Message => ({ kind: 'failed', key, error: String(e) })
export const about = (topic: Topic, m: Message | null): Message | null => (m === null ? null : { ...m, topic })

export function wordMessage(m: Message): string {
  switch (m.kind) {
    case 'text':
      return translate(m.key)
    case 'error':
      return translateError(m.error)
    case 'raw':
      return m.text
    case 'failed':
      return `${translate(m.key)}: ${wordCode(m.error)}`
    case 'repair_failed':
      return `${translate('health_fix_failed')}: ${m.results.map((r) => `${healthKindLabel(r.kind)} (${repairDetailText(r)})`).join('; ')}`
  }
}
