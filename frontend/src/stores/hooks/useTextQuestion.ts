import { selectTextQuestion, useTextPromptStore } from '../textPromptStore';

export const useTextQuestion = () => useTextPromptStore(selectTextQuestion);
