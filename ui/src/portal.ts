// The maker's portal, as the page knows it. The page holds this address itself: the
// backend's portal override (for sign-in) does not move the help pages.
const DEFAULT_PORTAL_BASE_URL = 'https://portal.orvane.app'

export const PORTAL_BASE_URL: string = (import.meta.env?.VITE_PORTAL_BASE as string | undefined) || DEFAULT_PORTAL_BASE_URL

// The portal's site name as the texts show it: its host.
export const PORTAL_SITE_NAME: string = new URL(PORTAL_BASE_URL).host

export type Lang = 'en' | 'zh'

export function helpUrl(lang: Lang): string {
  return `${PORTAL_BASE_URL}/${lang}/help`
}

export function envGuideUrl(lang: Lang): string {
  return `${PORTAL_BASE_URL}/${lang}/help/env-backups`
}
