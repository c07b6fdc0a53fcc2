import { getContext, setContext } from 'svelte';

const KEY = Symbol('page');
export const providePage = (page) => setContext(KEY, page);
export const usePage = () => getContext(KEY);
