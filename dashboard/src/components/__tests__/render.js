import { createSSRApp, h, reactive } from 'vue';
import { renderToString } from 'vue/server-renderer';
import { storeKey } from '../../lib/inject.js';

// Renders a component to HTML text; no browser needed for what it shows.
export async function render(component, props = {}, store = null) {
  const app = createSSRApp({ render: () => h(component, props) });
  if (store) app.provide(storeKey, reactive(store));
  return renderToString(app);
}

// The visible text of rendered HTML, comments and tags removed.
export const textOf = (html) =>
  html
    .replace(/<!--[\s\S]*?-->/g, '')
    .replace(/<br\s*\/?>/g, '\n')
    .replace(/<[^>]+>/g, '')
    .replaceAll('&quot;', '"')
    .replaceAll('&amp;', '&')
    .replaceAll('&lt;', '<')
    .replaceAll('&gt;', '>');
