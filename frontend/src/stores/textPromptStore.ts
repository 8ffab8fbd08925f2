import { create } from 'zustand';

// The page's own text question: the window refuses script dialogs, so
// window.prompt would answer null there without asking.

export interface TextQuestion {
  id: number;
  message: string;
  answer(text: string | null): void;
}

interface TextPromptState {
  question: TextQuestion | null;
}

export const useTextPromptStore = create<TextPromptState>()(() => ({ question: null }));

export const selectTextQuestion = (s: TextPromptState) => s.question;

let lastId = 0;

/** Asks for a text with an empty default: the typed text, or null when cancelled. */
export function askText(message: string): Promise<string | null> {
  return new Promise((resolve) => {
    // One question at a time: a newer one cancels the one still open.
    useTextPromptStore.getState().question?.answer(null);
    const question: TextQuestion = {
      id: ++lastId,
      message,
      answer(text) {
        if (useTextPromptStore.getState().question === question) useTextPromptStore.setState({ question: null });
        resolve(text);
      },
    };
    useTextPromptStore.setState({ question });
  });
}
