import '../styles/home.css';
import { useEffect, useState, type CSSProperties } from 'react';
import { STAR_FIELD } from './starField';

const NOISE_SVG =
  "data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' width='160' height='160'%3E%3Cfilter id='n'%3E%3CfeTurbulence type='fractalNoise' baseFrequency='0.9' numOctaves='2' stitchTiles='stitch'/%3E%3C/filter%3E%3Crect width='100%25' height='100%25' filter='url(%23n)'/%3E%3C/svg%3E";
const NOISE_TILE = 160;

// The noise tile drawn once into pixels: WebKit runs an SVG image's filter
// again each time it paints it, which is under every twinkle of a star.
let noiseTile: Promise<string | null> | null = null;

async function rasterNoise(): Promise<string | null> {
  try {
    const image = new Image(NOISE_TILE, NOISE_TILE);
    image.src = NOISE_SVG;
    await image.decode();
    const canvas = document.createElement('canvas');
    canvas.width = canvas.height = NOISE_TILE;
    canvas.getContext('2d')?.drawImage(image, 0, 0);
    return canvas.toDataURL('image/png');
  } catch {
    return null; // the SVG itself stays
  }
}

function useNoiseImage(): string {
  const [url, setUrl] = useState(NOISE_SVG);
  useEffect(() => {
    if (typeof Image === 'undefined') return;
    noiseTile ??= rasterNoise();
    let live = true;
    void noiseTile.then((raster) => {
      if (live && raster) setUrl(raster);
    });
    return () => {
      live = false;
    };
  }, []);
  return `url("${url}")`;
}

/** The layers behind the home screen; they take no pointer input. */
export function HomeBackdrop() {
  const noise = useNoiseImage();
  return (
    <div className="home-backdrop" aria-hidden="true">
      <div className="home-grid" />
      <div className="home-glow glow-centre" />
      <div className="home-glow glow-left" />
      <div className="home-glow glow-right" />
      <div className="home-stars">
        {STAR_FIELD.map((s, i) => (
          <span
            key={i}
            data-star={i}
            className="home-star"
            style={
              {
                left: `${s.x}%`,
                top: `${s.y}%`,
                width: `${s.size}px`,
                height: `${s.size}px`,
                animationDuration: `${s.duration}s`,
                animationDelay: `${s.delay}s`,
                '--star-min': s.minOpacity,
                '--star-max': s.maxOpacity,
              } as CSSProperties
            }
          />
        ))}
      </div>
      <div className="home-cone" />
      <div className="home-noise" style={{ backgroundImage: noise }} />
      <div className="home-vignette" />
    </div>
  );
}

/** What the main area shows while no connection is open or no tab exists. */
export function HomeScreen() {
  return (
    <div className="home-screen">
      <HomeBackdrop />
      <div className="home-content">
        <div className="home-logo rise">
          <div className="home-logo-glow" />
          <img src="/logo-white.svg" width={172} height={172} alt="" />
        </div>
        <h1 className="home-title rise" style={{ animationDelay: '120ms' }}>
          <span className="home-title-main">Quenfel Database</span>{' '}
          <span className="home-title-rest">Management</span>
        </h1>
        <p className="home-tagline rise" style={{ animationDelay: '240ms' }}>
          Every database. One workspace.
        </p>
      </div>
      <div className="home-hint rise" style={{ animationDelay: '520ms' }}>
        <span className="home-hint-dot" />
        <span>
          Click <span className="home-hint-plus">+</span> in the sidebar to connect
        </span>
      </div>
    </div>
  );
}
