// The frame's stylesheet comes first: the screens' own styles build on it.
import './styles/app.css';
import { mount } from 'svelte';
import App from './components/App.svelte';
import { createPage } from './lib/page.svelte.js';

const page = createPage();
mount(App, { target: document.getElementById('app'), props: { page } });
