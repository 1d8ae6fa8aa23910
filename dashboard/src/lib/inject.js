import { inject } from 'vue';

export const storeKey = Symbol('store');

export const useStore = () => inject(storeKey);
