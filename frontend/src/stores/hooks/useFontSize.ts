import { useFontSizeStore, type FontSizeState } from '../fontSizeStore';

const selectFontSize = (s: FontSizeState) => s.fontSize;

export const useFontSize = () => useFontSizeStore(selectFontSize);
