// The browser tests run against the built page: build it when it is missing or older
// than its sources.
import { existsSync, readdirSync, statSync } from 'node:fs'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { build } from 'vite'

const UI = fileURLToPath(new URL('..', import.meta.url))

function newest(dir: string): number {
  let t = 0
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, e.name)
    t = Math.max(t, e.isDirectory() ? newest(p) : statSync(p).mtimeMs)
  }
  return t
}

export default async function setup() {
  const page = join(UI, 'dist', 'index.html')
  const sources = Math.max(newest(join(UI, 'src')), newest(join(UI, 'public')), statSync(join(UI, 'index.html')).mtimeMs)
  if (existsSync(page) && statSync(page).mtimeMs >= sources) return
  // The bundle the shell serves, as `npm run build` makes it. Vitest sets NODE_ENV to "test",
  // which Vite would build into React's development mode (strict mode running every effect
  // twice).
  const nodeEnv = process.env.NODE_ENV
  process.env.NODE_ENV = 'production'
  try {
    await build({ root: UI, configFile: join(UI, 'vite.config.ts'), mode: 'production', logLevel: 'warn' })
  } finally {
    if (nodeEnv === undefined) delete process.env.NODE_ENV
    else process.env.NODE_ENV = nodeEnv
  }
}
