// The diagnostic dump in a read-only text area, for support.
export function DiagnosticPanel() {
  return null
}
