// A single-shot timer owned by a component: starting it again restarts it, and it is
// cleared when the component goes away.
import { useCallback, useEffect, useRef } from 'react'

// How long a copied mark shows.
export const COPIED_MS = 1_500
// Another copy of the application on the same data folder may switch, suspend or sign out
// under this window: the status is read again this often, and when the window comes back.
export const STATE_WATCH_MS = 3_000

export function useTimeout(): { start: (ms: number, fn: () => void) => void; clear: () => void } {
  const handle = useRef<number | null>(null)
  const clear = useCallback(() => {
    if (handle.current !== null) window.clearTimeout(handle.current)
    handle.current = null
  }, [])
  const start = useCallback(
    (ms: number, fn: () => void) => {
      clear()
      handle.current = window.setTimeout(() => {
        handle.current = null
        fn()
      }, ms)
    },
    [clear],
  )
  useEffect(() => clear, [clear])
  return { start, clear }
}
