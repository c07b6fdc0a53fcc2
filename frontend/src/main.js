import { mount } from 'svelte';
import App from './components/App.svelte';
import { createPage } from './lib/page.svelte.js';
import './styles/app.css';

const page = createPage();
mount(App, { target: document.getElementById('app'), props: { page } });
