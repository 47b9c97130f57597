import { afterEach, describe, expect, it, vi } from 'vitest'
import { loadTheme, nextTheme } from './theme'

afterEach(() => localStorage.clear())

describe('theme', () => {
  it.each([
    [null, 'system'],
    ['light', 'light'],
    ['dark', 'dark'],
    ['system', 'system'],
    ['Dark', 'system'],
    ['', 'system'],
  ])('stored %s reads as %s', (stored, want) => {
    if (stored !== null) localStorage.setItem('orvane-theme', stored)
    expect(loadTheme()).toBe(want)
  })

  it('reads system where local storage throws', () => {
    const get = vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied')
    })
    expect(loadTheme()).toBe('system')
    get.mockRestore()
  })

  it('cycles system, light, dark', () => {
    expect([nextTheme('system'), nextTheme('light'), nextTheme('dark')]).toEqual(['light', 'dark', 'system'])
  })
})
