// Dates, durations and amounts, written from their parts by our own code: the window's
// engine and the test browser format locale dates differently, the page must not.
import type { Lang } from './portal'

function pad2(n: number): string {
  return n < 10 ? `0${n}` : String(n)
}

// "$" and exactly two decimals.
export function formatMoney(value: number): string {
  const cents = Math.round(Math.abs(value) * 100)
  const sign = value < 0 && cents !== 0 ? '-' : ''
  return `${sign}$${Math.floor(cents / 100)}.${pad2(cents % 100)}`
}

// A time in seconds since the epoch as a local date: 2026-03-09 in English, 2026/03/09 in
// Chinese; the empty text for a time that is no date.
export function formatDate(seconds: number | null | undefined, lang: Lang): string {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds)) return ''
  const d = new Date(seconds * 1000)
  if (Number.isNaN(d.getTime())) return ''
  const sep = lang === 'zh' ? '/' : '-'
  return `${d.getFullYear()}${sep}${pad2(d.getMonth() + 1)}${sep}${pad2(d.getDate())}`
}

// Whole minutes as "2 hr 5 min" (Chinese "2 小时 5 分钟"); at least 1 min.
export function formatDuration(minutes: number, lang: Lang): string {
  const total = Math.max(1, Math.floor(minutes))
  const hours = Math.floor(total / 60)
  const mins = total % 60
  const parts: string[] = []
  if (hours > 0) parts.push(`${hours}${lang === 'zh' ? ' 小时' : ' hr'}`)
  if (mins > 0 || hours === 0) parts.push(`${mins}${lang === 'zh' ? ' 分钟' : ' min'}`)
  return parts.join(' ')
}
