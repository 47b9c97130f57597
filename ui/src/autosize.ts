// The window fits its height to the content, on the macOS window only; the window of this
// build ("main-windows") keeps the size the shell gives it.
import { type RefObject, useEffect, useLayoutEffect, useRef } from 'react'
import { currentMonitor, setWindowSize, windowLabel } from './shell'

export const MAC_WINDOW_WIDTH = 360
export const MAC_WINDOW_MIN_HEIGHT = 220
export const MAC_WINDOW_MAX_HEIGHT = 1100
export const MAC_SCREEN_MARGIN = 80
export const PLAN_LIST_MIN_PX = 200
export const PLAN_LIST_MAX_PX = 620

export const isMacWindow = windowLabel() === 'main-macos'

export function heightCap(physicalHeight: number, scale: number): number {
  const logical = physicalHeight / (scale || 1)
  return Math.floor(Math.min(MAC_WINDOW_MAX_HEIGHT, Math.max(MAC_WINDOW_MIN_HEIGHT, logical - MAC_SCREEN_MARGIN)))
}

export function planListMax(room: number): number {
  return Math.min(PLAN_LIST_MAX_PX, Math.max(PLAN_LIST_MIN_PX, room))
}

export function windowHeight(content: number, cap: number): number {
  return Math.max(MAC_WINDOW_MIN_HEIGHT, Math.min(cap, Math.ceil(content)))
}

// The monitor query at mount; call it where the start-up order puts it.
export function useMonitorCap(enabled: boolean, maxWindowHeight: { current: number }) {
  useEffect(() => {
    if (!enabled) return
    let cancelled = false
    currentMonitor()
      .then((m) => {
        if (!cancelled && m) maxWindowHeight.current = heightCap(m.size.height, m.scaleFactor ?? 1)
      })
      .catch(() => {})
    return () => {
      cancelled = true
    }
  }, [enabled, maxWindowHeight])
}

// After every render, before paint: the plan list's cap and the window's height.
export function useAutoSize(
  enabled: boolean,
  containerRef: RefObject<HTMLElement | null>,
  planListRef: RefObject<HTMLElement | null>,
  maxWindowHeight: { current: number },
) {
  const lastWindowHeight = useRef(0)
  useLayoutEffect(() => {
    if (!enabled) return
    const container = containerRef.current
    if (!container) return
    const list = planListRef.current
    if (list && list.isConnected) {
      const rest = container.offsetHeight - list.offsetHeight
      container.style.setProperty('--plan-list-max', `${planListMax(maxWindowHeight.current - rest)}px`)
    }
    const content = Math.max(container.offsetHeight, container.scrollHeight, document.documentElement.scrollHeight)
    const height = windowHeight(content, maxWindowHeight.current)
    if (height !== lastWindowHeight.current) {
      lastWindowHeight.current = height
      setWindowSize(MAC_WINDOW_WIDTH, height).catch(() => {})
    }
  })
}
