// The frame's stylesheet comes first: the screens' own styles build on it.
import './styles/app.css';
import { mount } from 'svelte';
import App from './components/App.svelte';
import { createPage } from './lib/page.svelte.js';

const page = createPage();
// The first calls go out before the frame is built: their answers travel
// while it mounts.
page.boot();
mount(App, { target: document.getElementById('app'), props: { page } });
