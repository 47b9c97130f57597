import { describe, expect, it } from 'vitest'
import { heightCap, isMacWindow, planListMax, windowHeight } from './autosize'

describe('window auto-size', () => {
  it('is off for this build\'s window', () => expect(isMacWindow).toBe(false))

  it('caps the window by the monitor: 1,800 physical pixels at scale 2 give 820', () => {
    expect(heightCap(1800, 2)).toBe(820)
    expect(heightCap(4000, 1)).toBe(1100)
    expect(heightCap(250, 1)).toBe(220)
    expect(heightCap(1000, 0)).toBe(920)
  })

  it.each([
    [1000, 820, 820],
    [150, 820, 220],
    [499.2, 820, 500],
  ])('content %s under cap %s gives %s', (content, cap, want) => expect(windowHeight(content, cap)).toBe(want))

  it.each([
    [100, 200],
    [900, 620],
    [420, 420],
  ])('a plan list room of %s gives a maximum of %s', (room, want) => expect(planListMax(room)).toBe(want))
})
