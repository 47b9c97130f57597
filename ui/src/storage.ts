// The web view's local storage, where it exists: a missing or refusing storage reads as
// nothing stored and takes no writes.
export function readStored(key: string): string | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage.getItem(key)
  } catch {
    return null
  }
}

export function writeStored(key: string, value: string): void {
  try {
    if (typeof localStorage !== 'undefined') localStorage.setItem(key, value)
  } catch {
    // full or refused: the value lives for this page only
  }
}
