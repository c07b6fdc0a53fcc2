// The frame's stylesheet comes first: the screens' own styles build on it.
import './styles/app.css';
import { flushSync, mount } from 'svelte';
import App from './components/App.svelte';
import { createPage } from './lib/page.svelte.js';

const page = createPage();
// The boot comes before the frame is built: it reads the first answers the
// document carries, so the frame mounts ready, and asks for any that are
// missing, whose answers then travel while it mounts.
page.boot();
mount(App, { target: document.getElementById('app'), props: { page } });
// WebKit keeps a new page's first frame back until a layout has found
// enough on it to show. A frame mounted ready is laid out here, its effects
// run, so that its first frame is the next one WebKit draws instead of
// waiting for whatever asks for a layout next.
if (page.state.ready) {
  flushSync();
  void document.body.offsetHeight;
}
