// The maker's portal, as the page knows it: the build's own, which the shell hands over with its
// bridge. The backend's portal override (for sign-in) does not move the help pages.
const DEFAULT_PORTAL_BASE_URL = 'https://portal.orvane.app'

function shellPortalBase(): string | undefined {
  const base = (globalThis as { __ORVANE__?: { portalBase?: unknown } }).__ORVANE__?.portalBase
  return typeof base === 'string' && base !== '' ? base : undefined
}

export const PORTAL_BASE_URL: string =
  shellPortalBase() || (import.meta.env?.VITE_PORTAL_BASE as string | undefined) || DEFAULT_PORTAL_BASE_URL

// The portal's site name as the texts show it: its host.
export const PORTAL_SITE_NAME: string = new URL(PORTAL_BASE_URL).host

export type Lang = 'en' | 'zh'

export function helpUrl(lang: Lang): string {
  return `${PORTAL_BASE_URL}/${lang}/help`
}

export function envGuideUrl(lang: Lang): string {
  return `${PORTAL_BASE_URL}/${lang}/help/env-backups`
}

// The sign-in page in the language shown now: the portal's connect address names its language
// in the segment before "connect"; any other address is left as it is.
export function connectUrlIn(url: string, lang: Lang): string {
  return url.replace(/^([^?#]*\/)(?:en|zh)(\/connect)(?=[?#]|$)/, `$1${lang}$2`)
}
